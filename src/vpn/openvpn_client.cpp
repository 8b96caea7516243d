#include "vpn/openvpn_client.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/vformat.h"
#include "logger/logger.h"
#include "optimization/profile.h"
#include "optimization/timings.h"
#include "vpn/openvpn_config.h"

namespace sonarch::vpn {

namespace {

using base::Error;
using base::EscapeForLog;
using base::Logf;
using optimization::GetTimings;

constexpr const char* kCategory = "OPENVPN";
// createTempConfig builds names from this prefix and suffix and removeTempConfigs finds them by
// the same pair, so both must keep using these constants.
constexpr const char* kTempPrefix = "openvpn_temp_";
constexpr const char* kTempSuffix = ".conf";

void event(const char* level, const std::string& message) { logger::Add(level, kCategory, message); }

// A configuration the filter refused; the reason names a line number or a directive, never a line.
Error refused(const Error& err) {
  Logf("OpenVPN config file refused: {}", err);
  event("ERROR", "Недопустимый конфигурационный файл: " + err.message());
  return err;
}

// Every "openvpn_temp_*.conf" of the temporary directory; only regular files are removed.
void removeTempConfigs() {
  const std::string dir = TempDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Prefix and suffix take 13 + 5 = 18 characters, so a shorter name cannot hold both.
    if (name.size() < std::char_traits<char>::length(kTempPrefix) + std::char_traits<char>::length(kTempSuffix))
      continue;
    if (name.rfind(kTempPrefix, 0) != 0 || !name.ends_with(kTempSuffix)) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

// "#" and ";" force quotes as well, because openvpn starts a comment at them. Inside the quotes
// only the double quote and the backslash are escaped: a"b becomes "a\"b". An empty path gives a
// pair of empty quotes.
std::string AuthUserPassLine(const std::string& credentialsPath) {
  bool quote = credentialsPath.empty();
  for (char c : credentialsPath) quote = quote || c == ' ' || c == '"' || c == '\\' || c == '#' || c == ';';
  if (!quote) return "auth-user-pass " + credentialsPath;
  std::string out = "auth-user-pass \"";
  for (char c : credentialsPath) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

OpenVPNClient::OpenVPNClient(ToolRunner runner) : run_(runner ? std::move(runner) : DefaultToolRunner()) {}

// Detached threads and delayed tasks keep a plain `this`, so the instance has to exist until the
// process ends.
OpenVPNClient* GetOpenVPNClient() {
  static OpenVPNClient* client = new OpenVPNClient();  // never destroyed
  return client;
}

std::string OpenVPNClient::masked(std::string text) { return MaskSecrets(std::move(text), {AuthPassword}); }

void OpenVPNClient::storeWasRunning(bool running) { StoreSetting("openvpn_was_running", running ? "true" : "false"); }

void OpenVPNClient::RestoreState() {
  const std::string enabled = Setting("openvpn_enabled");
  const std::string path = Setting("openvpn_config_path");
  const std::string user = Setting("openvpn_auth_user");
  const std::string password = Setting("openvpn_password");
  const std::string wasRunning = Setting("openvpn_was_running");
  std::unique_lock lock(mu_);
  Enabled = enabled == "true";
  ConfigPath = path;
  AuthUser = user;
  AuthPassword = password;
  Logf("OpenVPN state restored: enabled={}, wasRunning={}, config={}", base::FormatBool(Enabled),
       EscapeForLog(wasRunning), EscapeForLog(ConfigPath));
  if (Enabled && wasRunning == "true" && !ConfigPath.empty()) {
    Logf("Restoring OpenVPN connection...");
    event("INFO", "Восстановление подключения после перезагрузки");
    delayed_.Schedule(GetTimings().openvpnRestoreDelay, [this](uint64_t epoch) {
      base::IgnoreError(start(epoch), "a start logs its failure and writes an event");
    });
  }
}

// The epoch is taken before waiting for the lock, so a Stop that arrives during the wait still
// cancels this start.
Error OpenVPNClient::Start() { return start(delayed_.Current()); }

Error OpenVPNClient::start(uint64_t epoch) {
  std::unique_lock lock(mu_);
  // A Stop since this start was asked for (a delayed one, or one behind a reconnect) wins.
  if (delayed_.Current() != epoch) return {};
  if (!Enabled) {
    Logf("OpenVPN client is disabled, not starting");
    return {};
  }
  if (Connected) {
    Logf("OpenVPN already connected");
    return {};
  }
  if (ConfigPath.empty()) {
    Logf("OpenVPN config not specified");
    event("ERROR", "Конфигурационный файл не указан");
    return Error("OpenVPN config not specified");
  }
  // A refused path reads exactly like a missing one, in the reply, the log and the event.
  auto checked = ReadConfigFile(ConfigPath);
  if (!checked) {
    const Error err = checked.error();
    if (IsNotFoundError(err)) {
      Logf("OpenVPN config file not found: {}", EscapeForLog(ConfigPath));
      event("ERROR", "Конфигурационный файл не найден | Путь: " + ConfigPath);
    } else {
      Logf("OpenVPN config file refused: {}", EscapeForLog(err.message()));
      event("ERROR", "Недопустимый конфигурационный файл | Путь: " + ConfigPath);
    }
    return err;
  }
  // Checked before the clean-up, so a refused file leaves a running tunnel alone.
  if (auto filtered = FilterOpenVPNConfig(*checked, ""); !filtered) return refused(filtered.error());
  std::this_thread::sleep_for(GetTimings().vpnStartPause);

  std::string credentials;
  if (!AuthUser.empty() && !AuthPassword.empty()) {
    // One fixed private directory, never beside the operator's file (which may lie in a shared folder).
    const std::string authDir = OpenVPNPrivateDir();
    if (Error err = EnsurePrivateDir(authDir)) {
      Logf("Failed to create auth directory: {}", err);
      event("ERROR", "Ошибка создания директории для auth: " + err.message());
      return err;
    }
    credentials = OpenVPNCredentialsPath();
    if (Error err = WriteSecretFile(credentials, AuthUser + "\n" + AuthPassword + "\n")) {
      Logf("Failed to write auth file: {}", err);
      event("ERROR", "Ошибка записи auth файла: " + err.message());
      return err;
    }
    Logf("Auth file created: {} with user: {}", EscapeForLog(credentials), EscapeForLog(AuthUser));
  }

  stopOpenVPN();

  auto temp = createTempConfig(credentials);
  if (!temp) {
    Logf("Failed to create temp config: {}", temp.error());
    event("ERROR", "Ошибка создания временной конфигурации: " + temp.error().message());
    return temp.error();
  }
  Logf("Starting OpenVPN with config: {}", EscapeForLog(ConfigPath));
  event("INFO", "Запуск OpenVPN | Конфиг: " + ConfigPath);

  base::SpawnOptions opts;
  // After the configuration, so it has the last word: openvpn runs its own tools (ip) and no script.
  opts.argv = {"sudo", "openvpn", "--config", *temp, "--script-security", "1"};
  opts.out = base::Stdio::Pipe;
  opts.err = base::Stdio::Pipe;
  auto launched = base::Process::Spawn(opts);
  if (!launched) {
    const Error err = launched.error();
    Logf("Failed to start OpenVPN: {}", err);
    event("ERROR", "Ошибка запуска: " + err.message());
    return err;
  }
  cmd_ = *launched;
  started_ = true;
  Connected = false;
  auto stop = std::make_shared<StopSignal>();
  stopChan_ = stop;
  spawn([this, p = cmd_] { readOutput(p); });
  storeWasRunning(true);

  delayed_.ScheduleIn(epoch, GetTimings().openvpnFirstCheckDelay, [this, stop](uint64_t) {
    if (stop->Fired()) return;
    updateConnectionStatus();
    if (!IsConnected()) event("WARNING", "Подключение не установлено, проверьте логи");
  });
  spawn([this, stop] { monitorConnection(stop); });
  spawn([this, stop, epoch] { periodicHealthCheck(stop, epoch); });

  Logf("✅ OpenVPN started successfully");
  event("INFO", "OpenVPN запущен, ожидание подключения...");
  return {};
}

base::Result<std::string> OpenVPNClient::createTempConfig(const std::string& credentialsPath) {
  auto text = ReadConfigFile(ConfigPath);
  if (!text) return text.error();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string path = TempDir() + "/" + kTempPrefix +
                           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
                           kTempSuffix;
  auto filtered = FilterOpenVPNConfig(*text, credentialsPath);
  if (!filtered) return filtered.error();
  std::string body = std::move(filtered->text);
  if (!credentialsPath.empty()) body += "\n" + AuthUserPassLine(credentialsPath) + "\n";
  if (!filtered->leftOut.empty()) {
    std::string names;
    for (const auto& n : filtered->leftOut) names += (names.empty() ? "" : ", ") + n;
    Logf("OpenVPN config: directives left out: {}", names);
    event("WARNING", "Директивы конфигурации пропущены: " + names);
  }
  const std::string content =
      body + "\n" + "\n; Дополнительные опции\ndaemon\nlog /tmp/openvpn.log\nverb 3\nauth-nocache";
  if (Error err = CreateExclusiveFile(path, content)) return err;
  Logf("Created temp config: {}", EscapeForLog(path));
  return path;
}

void OpenVPNClient::readOutput(std::shared_ptr<base::Process> launcher) {
  auto remaining = std::make_shared<std::atomic<int>>(2);
  auto reader = [this, launcher, remaining](int fd, const char* name) {
    char buf[1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view chunk(buf, static_cast<size_t>(n));
      {
        std::shared_lock lock(mu_);
        Logf("OpenVPN {}: {}", name, masked(std::string(chunk)));
      }
      parseOutput(chunk);
    }
    if (remaining->fetch_sub(1) == 1) launcher->Wait();
  };
  spawn([reader, fd = launcher->StderrFd()] { reader(fd, "stderr"); });
  reader(launcher->StdoutFd(), "stdout");
}

void OpenVPNClient::parseOutput(std::string_view chunk) {
  const std::string l = base::AsciiLower(chunk);
  if (l.find("initialization sequence completed") != std::string::npos) {
    Logf("✅ OpenVPN initialization completed");
    event("INFO", "Инициализация OpenVPN завершена");
    std::unique_lock lock(mu_);
    Connected = true;
    return;
  }
  if (l.find("auth failed") != std::string::npos) {
    event("ERROR", "Ошибка аутентификации");
    return;
  }
  if (l.find("connection failed") != std::string::npos) {
    event("ERROR", "Ошибка соединения");
    return;
  }
  if (l.find("assigned ip") != std::string::npos) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < chunk.size()) {
      while (i < chunk.size() && std::isspace(static_cast<unsigned char>(chunk[i]))) ++i;
      const size_t b = i;
      while (i < chunk.size() && !std::isspace(static_cast<unsigned char>(chunk[i]))) ++i;
      if (i > b) fields.emplace_back(chunk.substr(b, i - b));
    }
    for (size_t k = 0; k + 1 < fields.size(); ++k) {
      if (fields[k] != "IP") continue;
      const std::string ip = fields[k + 1];
      {
        std::unique_lock lock(mu_);
        ConnectionIP_ = ip;
        Connected = true;
      }
      Logf("✅ Assigned IP: {}", EscapeForLog(ip));
      event("INFO", "Получен IP: " + ip);
    }
  }
}

// Takes the address from ifconfig and asks `ip addr` only when that gave none, which covers
// systems with just one of the tools. An address means connected, no address means lost, and
// events are written only when the state changes.
void OpenVPNClient::updateConnectionStatus() {
  auto ifc = run_({"ifconfig", "tun0"}, true);
  std::unique_lock lock(mu_);
  std::string ip;
  if (ToolError(ifc).ok() && ToolOutput(ifc).find("inet ") != std::string::npos) ip = InetFromIfconfig(ToolOutput(ifc));
  if (ip.empty()) {
    auto ipa = run_({"ip", "addr", "show", "tun0"}, true);
    if (ToolError(ipa).ok() && ToolOutput(ipa).find("inet ") != std::string::npos) ip = InetFromIpAddr(ToolOutput(ipa));
  }
  if (!ip.empty()) {
    const bool was = Connected;
    ConnectionIP_ = ip;
    Connected = true;
    if (!was) {
      Logf("✅ OpenVPN connected, IP: {}", EscapeForLog(ip));
      event("INFO", "Подключение установлено | IP: " + ip);
    }
    return;
  }
  if (Connected) {
    Logf("❌ OpenVPN connection lost");
    event("WARNING", "Подключение потеряно");
  }
  Connected = false;
  ConnectionIP_.clear();
}

void OpenVPNClient::monitorConnection(std::shared_ptr<StopSignal> stop) {
  for (Ticker tick(stop, GetTimings().openvpnPollInterval); tick.Next();) updateConnectionStatus();
}

void OpenVPNClient::periodicHealthCheck(std::shared_ptr<StopSignal> stop, uint64_t epoch) {
  for (Ticker tick(stop, GetTimings().openvpnHealthInterval); tick.Next();) {
    bool was;
    {
      std::shared_lock lock(mu_);
      if (!Enabled || !started_) continue;
      was = Connected;
    }
    updateConnectionStatus();
    if (stop->Fired()) return;
    std::string ip;
    bool now;
    {
      std::shared_lock lock(mu_);
      now = Connected;
      ip = ConnectionIP_;
    }
    if (was && !now) {
      event("WARNING", "Потеряно подключение, попытка переподключения");
      // Bound to this start: a Stop since (even one that came after the refresh) cancels it.
      delayed_.ScheduleIn(epoch, GetTimings().openvpnReconnectDelay, [this](uint64_t e) {
        base::IgnoreError(reconnect(e), "a reconnect logs its failure and writes an event");
      });
    }
    if (now && optimization::GetLogLevel() == "INFO") Logf("OpenVPN health check: OK, IP: {}", EscapeForLog(ip));
  }
}

Error OpenVPNClient::Reconnect() { return reconnect(delayed_.Current()); }

// The pause keeps the write lock, so no other start can slip in between the kill and the relaunch.
// Stop can still interrupt it, since it cancels before locking.
Error OpenVPNClient::reconnect(uint64_t epoch) {
  std::unique_lock lock(mu_);
  if (delayed_.Current() != epoch || !Enabled) return {};
  Logf("Reconnecting OpenVPN...");
  event("INFO", "Переподключение OpenVPN");
  stopOpenVPN();
  if (!delayed_.Pause(GetTimings().openvpnReconnectPause, epoch)) return {};  // stopped meanwhile
  // start locks the same mutex, which is not recursive.
  lock.unlock();
  return ReportReconnect(kCategory, start(epoch));
}

void OpenVPNClient::stopOpenVPN() {
  if (stopChan_) stopChan_->Fire();
  if (cmd_)
    base::IgnoreError(cmd_->Signal(SIGKILL),
                      "killall below ends it anyway");  // through the wrapper: never a pid that was already reaped
  (void)run_({"sudo", "killall", "openvpn"}, true);
  removeTempConfigs();
  cmd_.reset();
  Connected = false;
  ConnectionIP_.clear();
  started_ = false;
}

Error OpenVPNClient::Stop() {
  // Delayed starts, reconnects and the one-shot check of earlier requests end here, even on an idle
  // client, before the lock is taken (a reconnect may hold it during its pause).
  delayed_.Cancel();
  std::unique_lock lock(mu_);
  // Connected is tested too because it follows tun0 and can be true without a launch from here.
  if (!started_ && !Connected) return {};
  Logf("Stopping OpenVPN...");
  event("INFO", "Остановка OpenVPN");
  stopOpenVPN();
  storeWasRunning(false);
  Logf("OpenVPN stopped");
  event("INFO", "OpenVPN остановлен");
  return {};
}

bool OpenVPNClient::IsConnected() {
  std::shared_lock lock(mu_);
  // Including Enabled makes this false as soon as UpdateConfig switches the client off, before the
  // background stop has run.
  return Connected && Enabled;
}

bool OpenVPNClient::IsEnabled() {
  std::shared_lock lock(mu_);
  return Enabled;
}

std::string OpenVPNClient::ConnectionIP() {
  std::shared_lock lock(mu_);
  return ConnectionIP_;
}

std::string OpenVPNClient::authPassword() {
  std::shared_lock lock(mu_);
  return AuthPassword;
}

Error OpenVPNClient::UpdateConfig(bool enabled, const std::string& configPath, const std::string& authUser,
                                  const std::string& authPassword) {
  std::unique_lock lock(mu_);
  const bool oldEnabled = Enabled;
  const bool oldConnected = Connected;
  Enabled = enabled;
  if (!configPath.empty()) ConfigPath = configPath;
  if (!authUser.empty()) AuthUser = authUser;
  const bool newPassword = !authPassword.empty() && authPassword != "********";
  if (newPassword) AuthPassword = authPassword;
  StoreSetting("openvpn_enabled", Enabled ? "true" : "false");
  StoreSetting("openvpn_config_path", ConfigPath);
  StoreSetting("openvpn_auth_user", AuthUser);
  if (newPassword) StoreSetting("openvpn_password", AuthPassword);

  ScheduleConfigAction(
      delayed_, oldConnected, oldEnabled, Enabled,
      [this] { base::IgnoreError(Stop(), "the settings are saved already"); },
      [this](uint64_t epoch) { base::IgnoreError(start(epoch), "a start logs its failure and writes an event"); });
  logger::AddSettings("system", "OpenVPN", Enabled ? "включен" : "выключен");
  return {};
}

base::Json OpenVPNClient::GetStatus() {
  std::shared_lock lock(mu_);
  std::map<std::string, base::Json> m{
      {"connected", Connected},    {"enabled", Enabled},    {"connection_ip", ConnectionIP_},
      {"config_path", ConfigPath}, {"auth_user", AuthUser},
  };
  return base::ObjectFromMap(m);
}

}  // namespace sonarch::vpn
