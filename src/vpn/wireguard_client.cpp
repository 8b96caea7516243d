/*
 * Brings a WireGuard tunnel up and down by running ip and wg, watches it with pings and reconnects
 * it after a loss. Settings come from the store or from UpdateConfig into c_, are checked again in
 * start, and then go into a file for wg setconf and into ip commands. mu_ guards the settings and
 * the connection state; the helpers that set up and tear down the tunnel expect the caller to hold
 * it. Starts, restores and reconnects carry an epoch of delayed_, so a Stop overrides those asked
 * for before it. Each successful start gets its own stop signal and monitor task.
 */
#include "vpn/wireguard_client.h"

#include <charconv>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/vformat.h"
#include "logger/logger.h"
#include "optimization/profile.h"
#include "optimization/timings.h"

namespace sonarch::vpn {

namespace {

using base::Error;
using base::EscapeForLog;
using base::Logf;
using optimization::GetTimings;

constexpr const char* kCategory = "WIREGUARD";
// In a request this text stands for a key that is to stay as it is; it is never stored as a key.
constexpr const char* kMasked = "********";

void event(const char* level, const std::string& message) { logger::Add(level, kCategory, message); }

// A decimal integer above 0, else nothing.
std::optional<int> positive(const std::string& text) {
  int v = 0;
  // The whole text must be one number: "1420" gives 1420, while "", "1420x", "0", "-5" and a
  // number too large for int give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

bool hasControl(std::string_view s) {
  // Read as unsigned char, so bytes of 0x80 and above do not turn negative and count as control
  // characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Returns the name of the first field that fails, or "" when none does. Empty strings and numbers
// of 0 or below count as not set and pass; start itself refuses an empty key or endpoint.
std::string InvalidWireGuardValue(const WireGuardConfig& c, bool fromRequest) {
  const auto keyOk = [&](const std::string& k) {
    // The mask passes only in a request. In stored settings it would end up in the configuration
    // file as a key, so there it is refused.
    return k.empty() || (fromRequest && k == kMasked) || IsWireGuardKey(k);
  };
  if (!c.Interface.empty() && !IsValidInterfaceName(c.Interface)) return "interface";
  if (!keyOk(c.PrivateKey)) return "private_key";
  // The list parsers allow blanks and tabs around items; no control character may reach a file or a log.
  if (hasControl(c.Address) || (!c.Address.empty() && !IsCIDRList(c.Address))) return "address";
  if (hasControl(c.DNS)) return "dns";
  // 0 passes as not set, 575 and 9001 are refused, 576 and 9000 are accepted.
  if (c.MTU > 0 && (c.MTU < 576 || c.MTU > 9000)) return "mtu";
  if (!c.PeerPublicKey.empty() && !IsWireGuardKey(c.PeerPublicKey)) return "peer_public_key";
  if (!keyOk(c.PeerPresharedKey)) return "peer_preshared_key";
  if (hasControl(c.PeerAllowedIPs) || (!c.PeerAllowedIPs.empty() && !IsCIDRList(c.PeerAllowedIPs)))
    return "peer_allowed_ips";
  if (hasControl(c.PeerEndpoint) || (!c.PeerEndpoint.empty() && !IsEndpoint(c.PeerEndpoint))) return "peer_endpoint";
  if (c.PeerPersistentKeepalive > 65535) return "peer_persistent_keepalive";
  return "";
}

// Holds only what wg setconf understands. Address, DNS and MTU are wg-quick keys that setconf
// rejects, so startManual sets the address and the MTU through ip. Values are inserted without
// escaping, which is why start runs InvalidWireGuardValue first: a line break in one would add a
// line to the file.
std::string WireGuardConfigText(const WireGuardConfig& c) {
  std::string s = "[Interface]\n";
  s += "PrivateKey = " + c.PrivateKey + "\n";
  s += "\n[Peer]\n";
  s += "PublicKey = " + c.PeerPublicKey + "\n";
  if (!c.PeerPresharedKey.empty()) s += "PresharedKey = " + c.PeerPresharedKey + "\n";
  if (!c.PeerAllowedIPs.empty()) s += "AllowedIPs = " + c.PeerAllowedIPs + "\n";
  s += "Endpoint = " + c.PeerEndpoint + "\n";
  if (c.PeerPersistentKeepalive > 0) s += "PersistentKeepalive = " + std::to_string(c.PeerPersistentKeepalive) + "\n";
  return s;
}

std::vector<std::string> RoutedNetworks(const std::string& allowedIPs) {
  std::vector<std::string> out;
  for (const std::string& item : SplitList(allowedIPs)) {
    if (item.find(':') != std::string::npos || item == "0.0.0.0/0") continue;
    out.push_back(item);
  }
  return out;
}

WireGuardClient::WireGuardClient(ToolRunner runner, std::string configDir)
    : run_(runner ? std::move(runner) : DefaultToolRunner()), configDir_(std::move(configDir)) {}

WireGuardClient* GetWireGuardClient() {
  // Detached monitors and timers hold a bare pointer to the client, so it has to exist until the
  // process ends.
  static WireGuardClient* client = new WireGuardClient();  // never destroyed
  return client;
}

// wg prints the private key in `wg show` when WG_HIDE_KEYS is "never"; it always runs without it.
base::Result<base::RunResult> WireGuardClient::wg(std::vector<std::string> args, bool combined) {
  // {"show", "wg0"} becomes env -u WG_HIDE_KEYS wg show wg0.
  std::vector<std::string> argv{"env", "-u", "WG_HIDE_KEYS", "wg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_(argv, combined);
}

// Reads the keys from c_, so the caller must hold mu_.
std::string WireGuardClient::masked(std::string text) {
  return MaskSecrets(std::move(text), {c_.PrivateKey, c_.PeerPresharedKey});
}

void WireGuardClient::LoadFromDB() {
  std::unique_lock lock(mu_);
  c_.Enabled = Setting("wireguard_enabled") == "true";
  // An invalid name leaves the present one in place, as do the number fields below when positive
  // finds nothing. The text fields are taken as stored and checked in start.
  if (const std::string name = Setting("wireguard_interface"); IsValidInterfaceName(name)) c_.Interface = name;
  c_.PrivateKey = Setting("wireguard_private_key");
  c_.Address = Setting("wireguard_address");
  c_.DNS = Setting("wireguard_dns");
  if (auto v = positive(Setting("wireguard_mtu"))) c_.MTU = *v;
  c_.PeerPublicKey = Setting("wireguard_peer_public_key");
  c_.PeerPresharedKey = Setting("wireguard_peer_preshared_key");
  c_.PeerAllowedIPs = Setting("wireguard_peer_allowed_ips");
  c_.PeerEndpoint = Setting("wireguard_peer_endpoint");
  if (auto v = positive(Setting("wireguard_peer_persistent_keepalive"))) c_.PeerPersistentKeepalive = *v;
  const std::string wasRunning = Setting("wireguard_was_running");
  Logf("WireGuard config loaded: enabled={}, interface={}, endpoint={}", base::FormatBool(c_.Enabled), c_.Interface,
       EscapeForLog(c_.PeerEndpoint));
  // A successful start stores "true" and Stop stores "false", so a process that ended with the
  // tunnel up finds "true" here and brings it up again.
  if (c_.Enabled && wasRunning == "true" && !c_.PrivateKey.empty() && !c_.PeerPublicKey.empty()) {
    Logf("Restoring WireGuard connection...");
    // The action passes on the epoch it was scheduled in, so a Stop during the delay cancels the
    // restore.
    delayed_.Schedule(GetTimings().wireguardRestoreDelay, [this](uint64_t epoch) {
      base::IgnoreError(start(epoch), "a start logs its failure and writes an event");
    });
  }
}

// Takes no lock: UpdateConfig calls it with mu_ held, and locking again would deadlock. Each value
// is stored on its own, so one failure is logged and the rest are still written.
void WireGuardClient::SaveToDB() {
  StoreSetting("wireguard_enabled", c_.Enabled ? "true" : "false");
  StoreSetting("wireguard_interface", c_.Interface);
  StoreSetting("wireguard_private_key", c_.PrivateKey);
  StoreSetting("wireguard_address", c_.Address);
  StoreSetting("wireguard_dns", c_.DNS);
  StoreSetting("wireguard_mtu", std::to_string(c_.MTU));
  StoreSetting("wireguard_peer_public_key", c_.PeerPublicKey);
  StoreSetting("wireguard_peer_preshared_key", c_.PeerPresharedKey);
  StoreSetting("wireguard_peer_allowed_ips", c_.PeerAllowedIPs);
  StoreSetting("wireguard_peer_endpoint", c_.PeerEndpoint);
  StoreSetting("wireguard_peer_persistent_keepalive", std::to_string(c_.PeerPersistentKeepalive));
}

// Takes the epoch at the time of the call, so an earlier Stop does not matter but one that comes
// while this start waits for the lock wins.
Error WireGuardClient::Start() { return start(delayed_.Current()); }

// Holds mu_ from the checks to the end, pauses and tool runs included, so state queries wait until
// the tunnel is up or has failed. A start that has nothing to do, because the client is disabled
// or already connected, returns success.
Error WireGuardClient::start(uint64_t epoch) {
  std::unique_lock lock(mu_);
  if (delayed_.Current() != epoch) return {};  // a Stop since this start was asked for wins
  if (!c_.Enabled) {
    Logf("WireGuard client is disabled, not starting");
    return {};
  }
  if (Connected) {
    Logf("WireGuard already connected");
    return {};
  }
  if (c_.PrivateKey.empty()) {
    Logf("WireGuard private key not specified");
    event("ERROR", "Приватный ключ не указан");
    return Error("private key not specified");
  }
  if (c_.PeerPublicKey.empty()) {
    Logf("WireGuard peer public key not specified");
    event("ERROR", "Публичный ключ пира не указан");
    return Error("peer public key not specified");
  }
  if (c_.PeerEndpoint.empty()) {
    Logf("WireGuard endpoint not specified");
    event("ERROR", "Endpoint не указан");
    return Error("endpoint not specified");
  }
  // Stored values may predate the checks of the settings endpoint; none reaches a file or a command
  // unchecked.
  if (const std::string bad = InvalidWireGuardValue(c_, false); !bad.empty()) {
    Logf("WireGuard setting refused: {}", bad);
    event("ERROR", "Недопустимое значение настройки: " + bad);
    return Error("Invalid " + bad);
  }
  // Clears what an earlier run left under this name and ends its monitor. It also resets the state
  // flags, so a failure below leaves the client marked as not started.
  stopWireGuard();
  std::this_thread::sleep_for(GetTimings().vpnStartPause);
  Logf("Starting WireGuard interface: {}", c_.Interface);
  event("INFO", "Запуск WireGuard | Интерфейс: " + c_.Interface);
  if (Error err = createWgConfig()) {
    Logf("Failed to create wg config: {}", err);
    event("ERROR", "Ошибка создания конфига: " + err.message());
    return err;
  }
  if (Error err = startManual()) {
    Logf("Failed to start WireGuard: {}", err);
    event("ERROR", "Ошибка запуска: " + err.message());
    return err;
  }
  started_ = true;
  Connected = true;
  StoreSetting("wireguard_was_running", "true");
  // A signal that has fired stays with the old monitor. Reusing it would end the new one at its
  // first tick.
  auto stop = std::make_shared<StopSignal>();
  stopChan_ = stop;
  // The monitor shares ownership of the signal, so the signal outlives a later start that replaces
  // stopChan_.
  spawn([this, stop, epoch] { monitorConnection(stop, epoch); });
  Logf("✅ WireGuard started successfully");
  event("INFO", "WireGuard запущен успешно");
  return {};
}

Error WireGuardClient::createWgConfig() {
  // The directory may be readable by others; the file with the private key gets mode 0600 from
  // WriteSecretFile.
  if (Error err = base::MkdirAll(configDir_, 0755)) return err;
  const std::string path = configPath();
  if (Error err = WriteSecretFile(path, WireGuardConfigText(c_))) return err;
  Logf("WG config created: {}", path);
  return {};
}

// wg show fails for a missing interface and for one of another kind, so success means that it
// exists and is a WireGuard one.
bool WireGuardClient::isWireGuardInterface() { return ToolError(wg({"show", c_.Interface}, true)).ok(); }

// Creating the interface, bringing it up and applying the keys must succeed, or the start fails.
// Addresses, routes and the MTU are best effort: a failed address or route is logged and the setup
// goes on. The caller holds mu_, which keeps the reference to the interface name valid.
Error WireGuardClient::startManual() {
  const std::string& itf = c_.Interface;
  Logf("=== Starting WireGuard manual setup ===");
  // Only a WireGuard interface is ever deleted: a name that is another interface of the system
  // ("eth0", "tun0") is left alone, and the creation below then fails.
  if (isWireGuardInterface()) (void)run_({"ip", "link", "delete", itf}, true);
  std::this_thread::sleep_for(GetTimings().vpnStartPause);

  Logf("Creating interface {}", itf);
  auto r = run_({"ip", "link", "add", itf, "type", "wireguard"}, true);
  if (Error err = ToolError(r)) {
    Logf("Failed to create interface: {}, output: {}", err, masked(ToolOutput(r)));
    return base::Errorf("failed to create interface: {}", err);
  }
  Logf("Interface {} created successfully", itf);
  Logf("Bringing up interface {}", itf);
  // Must come before the routes, since the kernel refuses a route through a device that is down.
  r = run_({"ip", "link", "set", itf, "up"}, true);
  if (Error err = ToolError(r)) {
    Logf("Failed to bring up interface: {}, output: {}", err, masked(ToolOutput(r)));
    return base::Errorf("failed to bring up interface: {}", err);
  }
  Logf("Interface {} is up", itf);
  // The keys reach wg through the file, so they do not appear in the argument list, which other
  // processes can read.
  r = wg({"setconf", itf, configPath()}, true);
  if (Error err = ToolError(r)) {
    Logf("Failed to set config: {}, output: {}", err, masked(ToolOutput(r)));
    return base::Errorf("failed to set config: {}", err);
  }
  Logf("WireGuard config applied successfully");
  for (const std::string& item : SplitList(c_.Address)) {
    if (item.find(':') != std::string::npos) {
      Logf("Skipping IPv6 address: {}", item);
      continue;
    }
    Logf("Adding IP address {} to {}", item, itf);
    r = run_({"ip", "addr", "add", item, "dev", itf}, true);
    if (Error err = ToolError(r)) {
      Logf("Warning: failed to add IP address {}: {}, output: {}", item, err, masked(ToolOutput(r)));
    } else {
      Logf("IP address {} added successfully", item);
    }
  }
  for (const std::string& item : RoutedNetworks(c_.PeerAllowedIPs)) {
    Logf("Adding route {} dev {}", item, itf);
    r = run_({"ip", "route", "add", item, "dev", itf}, true);
    if (Error err = ToolError(r)) {
      Logf("Warning: failed to add route {}: {}, output: {}", item, err, masked(ToolOutput(r)));
    } else {
      Logf("Route {} added successfully", item);
    }
  }
  // Without a configured value the interface keeps the MTU the system chose.
  if (c_.MTU > 0) {
    Logf("Setting MTU to {} on {}", c_.MTU, itf);
    (void)run_({"ip", "link", "set", "mtu", std::to_string(c_.MTU), "dev", itf}, true);
  }
  r = wg({"show", itf}, true);
  Logf("WireGuard state:\n{}", masked(ToolOutput(r)));
  return {};
}

// The first target that answers decides, so the order matters for speed. Each silent one costs
// about 2 s, which makes roughly 6 s for three targets and 4 s on ARM, where the third is left
// out.
bool WireGuardClient::testConnectivity() {
  std::vector<std::string> targets{"10.8.0.1", "8.8.8.8"};
  if (!optimization::GetProfile().IsARM) targets.push_back("1.1.1.1");
  for (const std::string& t : targets) {
    if (ToolError(run_({"ping", "-c", "1", "-W", "2", t}, true)).ok()) {
      Logf("Connectivity test OK: ping to {} successful", t);
      return true;
    }
  }
  Logf("Connectivity test FAILED: no ping responses");
  return false;
}

void WireGuardClient::updateConnectionStatus() {
  std::string itf;
  {
    std::shared_lock lock(mu_);
    // The name is copied so that wg show can run without the lock.
    itf = c_.Interface;
  }
  auto show = wg({"show", itf}, false);
  std::unique_lock lock(mu_);
  // wg prints a transfer line for a peer once traffic has been counted. An interface that exists
  // but has carried none is therefore treated as not connected.
  if (ToolError(show).ok() && ToolOutput(show).find("transfer:") != std::string::npos) {
    if (testConnectivity()) {
      Connected = true;
    } else {
      Logf("⚠️ WireGuard handshake exists but no connectivity");
      Connected = false;
    }
    auto addr = run_({"ip", "addr", "show", itf}, true);
    // Refreshed even when the pings failed, so a tunnel without connectivity still reports its
    // address. It is cleared only in the branch below.
    ConnectionIP_ = InetFromIpAddr(ToolOutput(addr));
    return;
  }
  if (Connected) Logf("⚠️ WireGuard connection check failed");
  Connected = false;
  ConnectionIP_.clear();
}

void WireGuardClient::monitorConnection(std::shared_ptr<StopSignal> stop, uint64_t epoch) {
  // The first check comes one full interval after the start. The loop ends when stopWireGuard
  // fires the signal, be it for a Stop, a reconnect or a new start.
  for (Ticker tick(stop, GetTimings().wireguardMonitorInterval); tick.Next();) {
    bool was;
    {
      std::shared_lock lock(mu_);
      if (!c_.Enabled || !started_) continue;
      // Kept to compare with the state after the refresh. Only a change is reported: a tunnel that
      // stays down for three ticks gives one loss event and one reconnect.
      was = Connected;
    }
    updateConnectionStatus();
    // The tunnel was stopped or replaced during the refresh, so the result no longer concerns this
    // monitor and must not lead to a loss event.
    if (stop->Fired()) return;
    bool now;
    std::string ip;
    {
      std::shared_lock lock(mu_);
      now = Connected;
      ip = ConnectionIP_;
    }
    if (was && !now) {
      Logf("⚠️ WireGuard connection lost");
      event("WARNING", "Подключение потеряно");
      // Bound to this start: a Stop since (even one that came after the refresh) cancels it.
      delayed_.ScheduleIn(epoch, GetTimings().wireguardReconnectDelay, [this](uint64_t e) {
        base::IgnoreError(reconnect(e), "a reconnect logs its failure and writes an event");
      });
    } else if (!was && now) {
      Logf("✅ WireGuard connection established, IP: {}", ip);
      event("INFO", "Подключение установлено | IP: " + ip);
    }
  }
}

Error WireGuardClient::Reconnect() { return reconnect(delayed_.Current()); }

Error WireGuardClient::reconnect(uint64_t epoch) {
  std::unique_lock lock(mu_);
  if (delayed_.Current() != epoch || !c_.Enabled) return {};
  Logf("Reconnecting WireGuard...");
  event("INFO", "Переподключение WireGuard");
  // Clears Connected as well; otherwise start would find the client connected and do nothing.
  stopWireGuard();
  // The pause is taken with mu_ held. Stop cancels before it asks for that lock, so it ends the
  // pause at once and does not have to wait it out.
  if (!delayed_.Pause(GetTimings().wireguardReconnectPause, epoch)) return {};  // stopped meanwhile
  // start takes mu_ itself, and the mutex is not recursive. A Stop that slips in between is caught
  // by the epoch check in start.
  lock.unlock();
  return ReportReconnect(kCategory, start(epoch));
}

// The caller holds mu_. It leaves delayed_ alone on purpose: start and reconnect call it in the
// middle of their own work, and a Cancel here would invalidate the epoch they run under.
void WireGuardClient::stopWireGuard() {
  // Null until the first successful start.
  if (stopChan_) stopChan_->Fire();
  // With no WireGuard interface of this name no delete command runs and only the state is reset.
  if (isWireGuardInterface()) {
    for (const std::string& item : RoutedNetworks(c_.PeerAllowedIPs)) {
      (void)run_({"ip", "route", "del", item, "dev", c_.Interface}, true);
    }
    (void)run_({"ip", "link", "delete", c_.Interface}, true);
  }
  // Reset whatever the commands returned, so a failed delete does not keep the client marked as
  // running.
  started_ = false;
  Connected = false;
  ConnectionIP_.clear();
}

Error WireGuardClient::Stop() {
  // Delayed reconnects, restores and restarts end here, even on an idle client.
  delayed_.Cancel();
  std::unique_lock lock(mu_);
  // After a loss Connected is false while started_ is still true. The interface then still exists
  // and has to be removed.
  if (!started_ && !Connected) return {};
  Logf("Stopping WireGuard...");
  event("INFO", "Остановка WireGuard");
  stopWireGuard();
  StoreSetting("wireguard_was_running", "false");
  Logf("WireGuard stopped");
  event("INFO", "WireGuard остановлен");
  return {};
}

bool WireGuardClient::IsConnected() {
  std::shared_lock lock(mu_);
  // Turns false as soon as UpdateConfig switches the client off, even if the scheduled stop has
  // not run yet.
  return Connected && c_.Enabled;
}

bool WireGuardClient::IsEnabled() {
  std::shared_lock lock(mu_);
  return c_.Enabled;
}

std::string WireGuardClient::ConnectionIP() {
  std::shared_lock lock(mu_);
  return ConnectionIP_;
}

WireGuardConfig WireGuardClient::Config() {
  std::shared_lock lock(mu_);
  // A copy with the keys unmasked, so masking them for display is left to the caller.
  return c_;
}

// Merges the given values into the settings, saves them and schedules the stop or start that
// follows. An empty or malformed value keeps the stored one, so a text field cannot be cleared by
// sending "". The Enabled switch is always taken over.
Error WireGuardClient::UpdateConfig(const WireGuardConfig& n) {
  std::unique_lock lock(mu_);
  // Both are read before the merge, since ScheduleConfigAction chooses its action by comparing old
  // and new.
  const bool oldEnabled = c_.Enabled;
  const bool oldConnected = Connected;
  c_.Enabled = n.Enabled;
  // Each value only when given and well-formed (the endpoint refuses malformed ones before this).
  const auto take = [](std::string& field, const std::string& v, bool ok) {
    if (!v.empty() && ok) field = v;
  };
  take(c_.Interface, n.Interface, IsValidInterfaceName(n.Interface));
  take(c_.PrivateKey, n.PrivateKey, n.PrivateKey != kMasked && IsWireGuardKey(n.PrivateKey));
  take(c_.PeerPresharedKey, n.PeerPresharedKey, n.PeerPresharedKey != kMasked && IsWireGuardKey(n.PeerPresharedKey));
  take(c_.Address, n.Address, IsCIDRList(n.Address));
  take(c_.DNS, n.DNS, true);
  take(c_.PeerPublicKey, n.PeerPublicKey, IsWireGuardKey(n.PeerPublicKey));
  take(c_.PeerAllowedIPs, n.PeerAllowedIPs, IsCIDRList(n.PeerAllowedIPs));
  take(c_.PeerEndpoint, n.PeerEndpoint, IsEndpoint(n.PeerEndpoint));
  // A value outside the range, 0 included, leaves the stored MTU as it is.
  if (n.MTU >= 576 && n.MTU <= 9000) c_.MTU = n.MTU;
  if (n.PeerPersistentKeepalive > 0 && n.PeerPersistentKeepalive <= 65535) {
    c_.PeerPersistentKeepalive = n.PeerPersistentKeepalive;
  }
  SaveToDB();

  // Only schedules: both actions take mu_, which is still held here. A connected client that stays
  // enabled is not restarted, so its new values take effect at the next start.
  ScheduleConfigAction(
      delayed_, oldConnected, oldEnabled, c_.Enabled,
      [this] { base::IgnoreError(Stop(), "the settings are saved already"); },
      [this](uint64_t epoch) { base::IgnoreError(start(epoch), "a start logs its failure and writes an event"); });
  logger::Add("SETTINGS", kCategory, "Настройки обновлены");
  return {};
}

base::Json WireGuardClient::GetStatus() {
  std::shared_lock lock(mu_);
  // Here "connected" is the bare flag, without the Enabled test of IsConnected, so the two can
  // differ between switching off and the actual stop. The keys are not part of the status.
  std::map<std::string, base::Json> m{
      {"connected", Connected},    {"enabled", c_.Enabled},       {"connection_ip", ConnectionIP_},
      {"interface", c_.Interface}, {"endpoint", c_.PeerEndpoint},
  };
  return base::ObjectFromMap(m);
}

}  // namespace sonarch::vpn
