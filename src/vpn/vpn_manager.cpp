#include "vpn/vpn_manager.h"

#include <map>

#include "base/log.h"
#include "base/vformat.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "vpn/openvpn_client.h"
#include "vpn/wireguard_client.h"

namespace sonarch::vpn {

namespace {

using base::Error;
using base::EscapeForLog;
using base::Logf;
using optimization::GetTimings;

void event(const char* level, const std::string& message) { logger::Add(level, "VPN", message); }

}  // namespace

VPNManager::VPNManager(Tunnel* openvpn, Tunnel* wireguard) : openvpn_(openvpn), wireguard_(wireguard) {}

VPNManager* GetVPNManager() {
  static VPNManager* manager = new VPNManager(GetOpenVPNClient(), GetWireGuardClient());  // never destroyed
  return manager;
}

// Gives nullptr for "none" and for unknown names, so a caller must rule those out or check the
// result.
Tunnel* VPNManager::client(const std::string& type) {
  if (type == "openvpn") return openvpn_;
  if (type == "wireguard") return wireguard_;
  return nullptr;
}

void VPNManager::Init() {
  const std::string stored = Setting("vpn_default");
  std::unique_lock lock(mu_);
  // A setting that is absent or empty becomes "none", which StartDefaultVPN takes as nothing to
  // start.
  DefaultVPN_ = stored.empty() ? "none" : stored;
  Logf("VPN Manager initialized: default VPN = {}", EscapeForLog(DefaultVPN_));
  event("INFO", "VPN Manager инициализирован | VPN по умолчанию: " + DefaultVPN_);
}

// The new default counts from the next StartDefaultVPN; a running client and its monitor are left
// as they are. The name is not checked here.
void VPNManager::SetDefaultVPN(const std::string& type) {
  std::unique_lock lock(mu_);
  const std::string old = DefaultVPN_;
  DefaultVPN_ = type;
  // Stored under the lock, so two concurrent callers leave the field and the setting with the same
  // last value.
  StoreSetting("vpn_default", type);
  Logf("VPN Manager: default VPN changed from {} to {}", EscapeForLog(old), EscapeForLog(type));
  event("SETTINGS", "Изменение настроек | VPN по умолчанию: " + old + " -> " + type);
}

void VPNManager::startMonitor(const std::string& type) {
  if (monitor_) monitor_->Fire();
  auto stop = std::make_shared<StopSignal>();
  monitor_ = stop;
  const uint64_t epoch = cancel_.Current();
  spawn([this, type, stop, epoch] { monitorVPN(type, stop, epoch); });
}

void VPNManager::StartDefaultVPN() {
  std::unique_lock lock(mu_);
  if (switching_) {
    Logf("VPN Manager: already switching, ignoring start request");
    event("WARNING", "Попытка запуска во время переключения, игнорируется");
    return;
  }
  if (monitor_) monitor_->Fire();
  monitor_.reset();
  failCount_ = 0;
  CurrentVPN_ = "none";
  Logf("VPN Manager: starting default VPN: {}", EscapeForLog(DefaultVPN_));
  event("INFO", "Запуск VPN по умолчанию: " + DefaultVPN_);
  const bool isOpenVPN = DefaultVPN_ == "openvpn";
  // Only the two known names pass, which is why client() below cannot give nullptr.
  if (!isOpenVPN && DefaultVPN_ != "wireguard") {
    Logf("VPN Manager: no default VPN configured");
    event("INFO", "VPN по умолчанию не настроен");
    return;
  }
  const char* name = isOpenVPN ? "OpenVPN" : "WireGuard";
  Logf("VPN Manager: starting {} as default", name);
  // Start runs with the write lock held, so status readers wait until it returns.
  if (Error err = client(DefaultVPN_)->Start()) {
    Logf("VPN Manager: {} start failed: {}", name, err);
    event("ERROR", std::string("Ошибка запуска ") + name + ": " + err.message());
    // The count was reset above, so a failed start leaves it at 1, with no monitor and no attempt
    // at the other client.
    ++failCount_;
    return;
  }
  CurrentVPN_ = DefaultVPN_;
  event("INFO", std::string(name) + " запущен как VPN по умолчанию");
  startMonitor(DefaultVPN_);
}

// Runs on its own thread until the signal fires or a switch is attempted. The first check comes
// one interval after the start. With a limit of 3, failures take failCount_ through 1 and 2, and
// the third calls switchVPN; a good check in between sets it back to 0.
void VPNManager::monitorVPN(std::string type, std::shared_ptr<StopSignal> stop, uint64_t epoch) {
  Tunnel* c = client(type);
  bool workedLast = true;
  for (Ticker tick(stop, GetTimings().vpnFailoverInterval); tick.Next();) {
    {
      std::shared_lock lock(mu_);
      if (switching_) continue;
    }
    bool connected = false;
    bool working = false;
    if (c) {
      // The client is asked without holding mu_, so a slow probe does not hold up callers of the
      // manager.
      connected = c->IsConnected();
      if (type == "wireguard" && connected) {
        working = c->TestConnectivity();
        if (!working) {
          Logf("VPN Manager: WireGuard has handshake but no connectivity");
          event("WARNING", "WireGuard: есть handshake, но нет связи");
        }
      } else {
        working = connected;
      }
    }
    // The monitor may have been ended while the check ran; its result is then dropped.
    if (stop->Fired()) return;
    if (!working) {
      // Only the first failure after a good check reports the loss; later ones just count.
      if (workedLast) {
        Logf("VPN Manager: connection lost for {} (connected={}, working=false)", type, base::FormatBool(connected));
        event("WARNING", "Потеряно подключение для " + type);
      }
      int count;
      {
        std::unique_lock lock(mu_);
        if (stop->Fired()) return;  // a new start or StopAll ended this monitor under the lock
        count = ++failCount_;
      }
      if (count >= maxFailures_) {
        Logf("VPN Manager: {} failures detected, switching VPN", count);
        event("WARNING", "Обнаружено " + std::to_string(count) + " ошибок, переключение VPN");
        // Called with mu_ released, because switchVPN locks it itself. This thread ends
        // afterwards: a successful switch has started a new monitor.
        switchVPN(type, stop, epoch);
        return;
      }
    } else if (!workedLast) {
      Logf("VPN Manager: connection restored for {}", type);
      event("INFO", "Подключение восстановлено для " + type);
      std::unique_lock lock(mu_);
      failCount_ = 0;
    }
    workedLast = working;
  }
}

void VPNManager::switchVPN(const std::string& failed, const std::shared_ptr<StopSignal>& monitor, uint64_t epoch) {
  {
    std::unique_lock lock(mu_);
    if (switching_ || monitor->Fired() || cancel_.Current() != epoch) return;
    switching_ = true;
  }
  Logf("VPN Manager: switching from {} to alternative", failed);
  event("WARNING", "Переключение VPN: " + failed + " не работает, попытка подключить альтернативу");
  if (failed == "openvpn") {
    base::IgnoreError(openvpn_->Stop(), "the switch goes on to the alternative");
    event("INFO", "OpenVPN остановлен для переключения");
  } else if (failed == "wireguard") {
    base::IgnoreError(wireguard_->Stop(), "the switch goes on to the alternative");
    event("INFO", "WireGuard остановлен для переключения");
  }
  const bool paused = cancel_.Pause(GetTimings().vpnSwitchPause, epoch);

  // The alternative starts under the manager's lock, after a last look at the epoch: StopAll moves it
  // on before it waits for this lock, so a switch it interrupts starts nothing.
  std::unique_lock lock(mu_);
  if (!paused || cancel_.Current() != epoch) {
    Logf("VPN Manager: switch from {} cancelled", failed);
    switching_ = false;
    return;
  }
  std::string target = "none";
  Error err;
  if (failed == "openvpn") {
    event("INFO", "Попытка запустить WireGuard как альтернативу");
    target = "wireguard";
    if (wireguard_->IsEnabled()) {
      err = wireguard_->Start();
    } else {
      err = Error("wireguard is disabled");
      event("ERROR", "WireGuard отключен в настройках");
    }
  } else if (failed == "wireguard") {
    event("INFO", "Попытка запустить OpenVPN как альтернативу");
    target = "openvpn";
    if (openvpn_->IsEnabled()) {
      err = openvpn_->Start();
    } else {
      err = Error("openvpn is disabled");
      event("ERROR", "OpenVPN отключен в настройках");
    }
  } else {
    err = base::Errorf("unknown VPN type: {}", failed);
  }
  if (err) {
    Logf("VPN Manager: failed to switch to {}: {}", target, err);
    event("ERROR", "Не удалось переключить VPN: " + err.message());
    CurrentVPN_ = "none";
    if (monitor_) monitor_->Fire();
    monitor_.reset();
  } else {
    CurrentVPN_ = target;
    failCount_ = 0;
    Logf("VPN Manager: switched to {} successfully", target);
    event("INFO", "Успешно переключено на " + target);
    startMonitor(target);
  }
  switching_ = false;
}

void VPNManager::StopAll() {
  cancel_.Cancel();  // before the lock: a switch holding it sees this before it starts anything
  std::unique_lock lock(mu_);
  Logf("VPN Manager: stopping all VPN clients");
  event("INFO", "Остановка всех VPN клиентов");
  if (monitor_) monitor_->Fire();
  monitor_.reset();
  base::IgnoreError(openvpn_->Stop(), "every client is stopped regardless");
  base::IgnoreError(wireguard_->Stop(), "every client is stopped regardless");
  CurrentVPN_ = "none";
  failCount_ = 0;
  event("INFO", "Все VPN клиенты остановлены");
}

base::Json VPNManager::GetStatus() {
  std::shared_lock lock(mu_);
  // Each connection state is read once, so the connected flag and the choice to show an address
  // agree.
  const bool ovpn = openvpn_->IsConnected();
  const bool wg = wireguard_->IsConnected();
  std::map<std::string, base::Json> m{
      {"default_vpn", DefaultVPN_},
      {"current_vpn", CurrentVPN_},
      {"fail_count", failCount_},
      {"max_failures", maxFailures_},
      {"openvpn_enabled", openvpn_->IsEnabled()},
      {"openvpn_connected", ovpn},
      {"openvpn_connection_ip", ovpn ? openvpn_->ConnectionIP() : std::string()},
      {"wireguard_enabled", wireguard_->IsEnabled()},
      {"wireguard_connected", wg},
      {"wireguard_connection_ip", wg ? wireguard_->ConnectionIP() : std::string()},
  };
  return base::ObjectFromMap(m);
}

std::string VPNManager::DefaultVPN() {
  std::shared_lock lock(mu_);
  return DefaultVPN_;
}

std::string VPNManager::CurrentVPN() {
  std::shared_lock lock(mu_);
  return CurrentVPN_;
}

int VPNManager::FailCount() {
  std::shared_lock lock(mu_);
  return failCount_;
}

}  // namespace sonarch::vpn
