// The FTP server object, its accept loop, the session's command loop, login and path resolution. The
// data connections and file commands are in ftp_server_data.cpp.

#include "server/ftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "base/log.h"
#include "base/path.h"
#include "base/thread.h"
#include "database/database.h"
#include "optimization/timings.h"
#include "server/ftp_server_internal.h"
#include "server/listen_socket.h"

namespace sonarch::server {

using base::EscapeForLog;
using base::Logf;

// The listener of one start and its stop signal. The accept task owns the descriptors and closes the
// listener when it ends; Stop waits for that, so the port is free again once Stop returns.
struct FTPAcceptLoop {
  base::UniqueFd listenFd;
  base::UniqueFd wakeFd;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and set together with the closing of the listener; Stop waits for it.
  bool ended = false;

  void fire() {
    stopped = true;
    const uint64_t one = 1;
    (void)!::write(wakeFd.get(), &one, sizeof one);
  }
};

// ---- path helpers -------------------------------------------------------------------------------------

std::string ftpVirtualPath(const std::string& currentDir, const std::string& arg) {
  std::string joined;
  if (!arg.empty() && arg[0] == '/') {
    joined = arg;
  } else if (currentDir == "/") {
    joined = "/" + arg;
  } else {
    joined = currentDir + "/" + arg;
  }
  return base::CleanAbsolute(joined);
}

bool ftpInsideRoot(const std::string& root, const std::string& localPath) {
  const auto rootReal = base::RealPath(root);
  if (!rootReal) return false;
  // The deepest part that exists decides; a part that exists only as a dangling link could lead
  // anywhere once something is created through it, so it is refused.
  std::string probe = localPath;
  while (true) {
    struct stat st;
    if (::lstat(probe.c_str(), &st) == 0) {
      const auto real = base::RealPath(probe);
      return real && base::IsAtOrBelow(*real, *rootReal);
    }
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    probe.resize(slash);
  }
}

// Skips leading words that start with a dash, since clients send options as for ls: "-la dir"
// gives "dir" and "-la" alone gives an empty argument. Blanks inside the remaining path are kept.
std::string ftpListPathArgument(const std::string& arg) {
  size_t i = 0;
  while (true) {
    while (i < arg.size() && (arg[i] == ' ' || arg[i] == '\t')) ++i;
    if (i < arg.size() && arg[i] == '-') {
      while (i < arg.size() && arg[i] != ' ' && arg[i] != '\t') ++i;
      continue;
    }
    return arg.substr(i);
  }
}

bool ftpConstantTimeEquals(const std::string& expected, const std::string& given) {
  // An unset name or password matches nothing, so login is impossible until both are configured.
  // The check also keeps the modulo below from dividing by zero.
  if (expected.empty()) return false;
  // Runs over the given text only; the expected one is read cyclically, so its length does not show.
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  // The loop has no early exit; differences are gathered in diff and looked at only at the end.
  // Unequal lengths have already set it, so a shorter text that matches so far still fails.
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  }
  return diff == 0;
}

namespace ftp {

// IPv4 clients arriving on an IPv6 socket come out in plain IPv4 form, so the session count per
// address uses one key for them. Another address family gives an empty string.
std::string addressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  sockaddr_storage n = normalized(ss);
  if (n.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(n).sin_addr, buf, sizeof buf);
  } else if (n.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(n).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

sockaddr_storage normalized(const sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET6) return ss;
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (!IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) return ss;
  sockaddr_storage out{};
  auto& a4 = reinterpret_cast<sockaddr_in&>(out);
  a4.sin_family = AF_INET;
  a4.sin_port = a6.sin6_port;
  // A mapped address carries the IPv4 address in the last 4 of its 16 bytes. These and the port
  // are already in network order and are copied unchanged.
  std::memcpy(&a4.sin_addr, &a6.sin6_addr.s6_addr[12], 4);
  return out;
}

// A value of zero or less leaves that direction's time-out as it was. The split into seconds and
// microseconds turns 1500 ms into 1 s and 500000 us.
void setTimeouts(int fd, std::chrono::milliseconds send, std::chrono::milliseconds recv) {
  auto tv = [](std::chrono::milliseconds d) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(d.count() / 1000);
    t.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return t;
  };
  if (send.count() > 0) {
    const timeval t = tv(send);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  if (recv.count() > 0) {
    const timeval t = tv(recv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
}

bool sendAll(int fd, const char* p, size_t n) { return base::SendAll(fd, std::string_view(p, n)) == 0; }

}  // namespace ftp

// ---- the server ----------------------------------------------------------------------------------------

// ---- failed logins by address ------------------------------------------------------------------------------

std::chrono::milliseconds FTPLoginThrottle::penalty(int failures) const {
  if (failures <= kFTPMaxLoginFailures) return std::chrono::milliseconds(0);
  return std::min(max_, step_ * (failures - kFTPMaxLoginFailures));
}

std::chrono::milliseconds FTPLoginThrottle::reserve(const std::string& addr, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = byAddress_.find(addr);
  if (it == byAddress_.end()) return std::chrono::milliseconds(0);
  Entry& e = it->second;
  if (now - e.last > window_) {
    byAddress_.erase(it);
    return std::chrono::milliseconds(0);
  }
  const auto p = penalty(e.failures);
  if (p.count() == 0) return p;
  // Queued behind the address's other attempts, so parallel sessions gain nothing; never more than the
  // longest penalty from now.
  const Clock::time_point start = std::clamp(e.nextAllowed, now, now + max_);
  e.nextAllowed = start + p;
  return std::chrono::duration_cast<std::chrono::milliseconds>(start - now);
}

std::chrono::milliseconds FTPLoginThrottle::failed(const std::string& addr, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = byAddress_.find(addr);
  if (it == byAddress_.end()) {
    if (byAddress_.size() >= kFTPMaxThrottledAddresses) {
      // Forget the expired entries, then, if still full, the one that failed longest ago.
      std::erase_if(byAddress_, [&](const auto& kv) { return now - kv.second.last > window_; });
      if (byAddress_.size() >= kFTPMaxThrottledAddresses) {
        byAddress_.erase(std::min_element(byAddress_.begin(), byAddress_.end(),
                                          [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
      }
    }
    it = byAddress_.emplace(addr, Entry{0, now, now}).first;
  }
  Entry& e = it->second;
  if (now - e.last > window_) e = Entry{0, now, now};
  ++e.failures;
  e.last = now;
  // The address's next attempt, from any session, waits a full penalty after this failure.
  const auto p = penalty(e.failures);
  e.nextAllowed = std::max(e.nextAllowed, now + p);
  return p;
}

size_t FTPLoginThrottle::size() {
  std::lock_guard lk(mu_);
  return byAddress_.size();
}

FTPServer::FTPServer(std::string username, std::string password)
    : Username(std::move(username)),
      Password(std::move(password)),
      throttle_(optimization::GetTimings().ftpLoginPenaltyStep, optimization::GetTimings().ftpLoginPenaltyMax,
                optimization::GetTimings().ftpLoginPenaltyWindow) {}

base::Error FTPServer::Start() {
  std::unique_lock lk(mu);
  if (Running) return base::NoError();
  if (rootAllowed_ && !rootAllowed_(RootDir)) {
    Logf("FTP server not started: root directory not allowed: {}", EscapeForLog(RootDir));
    return base::Error("FTP root directory not allowed");
  }
  if (base::Error err = base::MkdirAll(RootDir, 0755)) return err;
  std::string errText;
  int bound = 0;
  const int fd = openListener(Port, false, &errText, &bound);
  if (fd < 0) return base::Error(errText);
  auto loop = std::make_shared<FTPAcceptLoop>();
  loop->listenFd.reset(fd);
  loop->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!loop->wakeFd || !base::SpawnDetached([this, loop] { acceptConnections(loop); })) {
    return base::Error("FTP server: cannot start the accept task");
  }
  listener = loop;
  Running = true;
  Logf("FTP server started on port {}, root directory: {}", Port, EscapeForLog(RootDir));
  return base::NoError();
}

base::Error FTPServer::Stop() {
  std::unique_lock lk(mu);
  if (!Running) return base::NoError();
  Running = false;
  std::shared_ptr<FTPAcceptLoop> loop = std::move(listener);
  loop->fire();
  {
    // The accept task closes the listener as soon as it sees the signal.
    std::unique_lock wait(loop->mu);
    loop->cv.wait_for(wait, optimization::GetTimings().ftpStopWait, [&] { return loop->ended; });
  }
  Logf("FTP server stopped");
  return base::NoError();
}

// Takes over the keys that are present with the expected type and leaves the other fields alone.
// The listener is not touched, so a new port counts from the next Start, while sessions pick up
// the rest when they next call Config.
base::Error FTPServer::UpdateConfig(const std::map<std::string, base::Json>& values) {
  std::unique_lock lk(mu);
  auto flag = [&](const char* key, bool& field) {
    auto it = values.find(key);
    if (it != values.end() && it->second.is_boolean()) field = it->second.get<bool>();
  };
  auto text = [&](const char* key, std::string& field, bool allowMasked) {
    auto it = values.find(key);
    if (it == values.end() || !it->second.is_string()) return;
    const std::string v = it->second.get<std::string>();
    // Empty text means no change. The row of asterisks is treated as a masked password sent back
    // unchanged, and so it is refused for the password only.
    if (v.empty() || (!allowMasked && v == "********")) return;
    field = v;
  };
  flag("enabled", Enabled);
  if (std::optional<int64_t> port = ftpPortValue(values, "port"); port && *port > 0 && *port < 65535) {
    Port = static_cast<int32_t>(*port);
  }
  text("username", Username, true);
  text("password", Password, false);
  text("root_dir", RootDir, true);
  flag("allow_upload", AllowUpload);
  flag("allow_download", AllowDownload);
  return base::NoError();
}

void FTPServer::SetRootDir(const std::string& dir) {
  std::unique_lock lk(mu);
  RootDir = dir;
}

void FTPServer::SetRootCheck(std::function<bool(const std::string&)> allowed) {
  std::unique_lock lk(mu);
  rootAllowed_ = std::move(allowed);
}

bool FTPServer::IsEnabled() {
  std::shared_lock lk(mu);
  return Enabled;
}

bool FTPServer::IsRunning() {
  std::shared_lock lk(mu);
  return Running;
}

int FTPServer::GetPort() {
  std::shared_lock lk(mu);
  return Port;
}

// Returns a copy made under the lock, so a session works with one consistent set of values even
// while UpdateConfig runs.
FTPConfig FTPServer::Config() {
  std::shared_lock lk(mu);
  return FTPConfig{Username, Password, RootDir, AllowUpload, AllowDownload};
}

void FTPServer::acceptConnections(std::shared_ptr<FTPAcceptLoop> loop) {
  while (!loop->stopped) {
    pollfd fds[2] = {{loop->listenFd.get(), POLLIN, 0}, {loop->wakeFd.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (loop->stopped) break;
    if (n < 0) {
      if (errno == EINTR) continue;
    } else if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    base::UniqueFd conn(
        n < 0 ? -1 : ::accept4(loop->listenFd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    const int fd = conn.get();
    if (fd < 0) {
      if (loop->stopped) break;
      Logf("FTP accept error: {}", base::ErrnoText(errno));
      // A descriptor shortage would otherwise turn this loop into a busy one.
      pollfd wake{loop->wakeFd.get(), POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(optimization::GetTimings().ftpAcceptErrorPause.count()));
      continue;
    }
    const std::string addr = ftp::addressText(peer);
    std::shared_ptr<FTPSessionSlot> slot = admitSession(addr, fd);
    if (!slot) {
      static constexpr char kBusy[] = "421 Too many connections\r\n";
      ftp::setTimeouts(fd, optimization::GetTimings().ftpBusyReplyTimeout, std::chrono::milliseconds(0));
      ftp::sendAll(fd, kBusy, sizeof kBusy - 1);
      conn.reset();
      continue;
    }
    // Shared only because the thread's function must be copyable; the session thread takes it over.
    auto handed = std::make_shared<base::UniqueFd>(std::move(conn));
    if (!base::SpawnDetached([this, handed, slot] { handleConnection(std::move(*handed), slot); })) {
      endSession(slot);
      handed->reset();
    }
  }
  {
    std::lock_guard lk(loop->mu);
    loop->listenFd.reset();
    loop->ended = true;
  }
  loop->cv.notify_all();
}

std::shared_ptr<FTPSessionSlot> FTPServer::admitSession(const std::string& addr, int fd) {
  std::lock_guard lk(sessionsMu_);
  auto mine = sessionsByAddress_.find(addr);
  if (mine != sessionsByAddress_.end() && mine->second >= kFTPMaxSessionsPerAddress && !evictOldestNotLoggedIn(&addr)) {
    return nullptr;
  }
  if (sessions_.size() >= kFTPMaxSessions && !evictOldestNotLoggedIn(nullptr)) return nullptr;
  auto slot = std::make_shared<FTPSessionSlot>();
  slot->fd = fd;
  slot->addr = addr;
  sessions_.push_back(slot);
  ++sessionsByAddress_[addr];
  return slot;
}

bool FTPServer::evictOldestNotLoggedIn(const std::string* addr) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    FTPSessionSlot& s = **it;
    if (s.loggedIn || (addr && s.addr != *addr)) continue;
    // Its thread sees the end of the stream (or a failed write) and ends the session; the place is
    // free from now on.
    ::shutdown(s.fd, SHUT_RDWR);
    s.counted = false;
    auto count = sessionsByAddress_.find(s.addr);
    if (count != sessionsByAddress_.end() && --count->second == 0) sessionsByAddress_.erase(count);
    sessions_.erase(it);
    return true;
  }
  return false;
}

void FTPServer::endSession(const std::shared_ptr<FTPSessionSlot>& slot) {
  std::lock_guard lk(sessionsMu_);
  if (!slot->counted) return;
  slot->counted = false;
  sessions_.remove(slot);
  auto count = sessionsByAddress_.find(slot->addr);
  if (count != sessionsByAddress_.end() && --count->second == 0) sessionsByAddress_.erase(count);
}

void FTPServer::setLoggedIn(const std::shared_ptr<FTPSessionSlot>& slot, bool on) {
  std::lock_guard lk(sessionsMu_);
  slot->loggedIn = on;
}

void FTPServer::handleConnection(base::UniqueFd fd, std::shared_ptr<FTPSessionSlot> slot) {
  FTPClient client(std::move(fd), this);
  client.setSlot(std::move(slot));
  client.sendResponse(220, "Welcome to Sonarch FTP Server");
  client.handleCommands();
}

// The static is initialised once, even with several threads calling, and the login settings are
// read at that moment. Without a database both are empty, which ftpConstantTimeEquals refuses. The
// object is not deleted, so detached threads can go on using it.
FTPServer* GetFTPServer() {
  static FTPServer* server = [] {
    database::DB* db = database::GetDB();
    auto read = [&](const char* key) {
      if (!db) return std::string();
      auto v = db->GetSetting(key);
      return v ? *v : std::string();
    };
    return new FTPServer(read("ftp_username"), read("ftp_password"));
  }();
  return server;
}

// ---- the session ---------------------------------------------------------------------------------------

FTPClient::FTPClient(base::UniqueFd conn, FTPServer* server) : conn_(std::move(conn)), server_(server) {
  const int fd = conn_.get();
  socklen_t len = sizeof peer_;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer_), &len);
  len = sizeof local_;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &len);
  // No idle time-out on reads once logged in; a reply the client does not take within the bound ends
  // the session.
  ftp::setTimeouts(fd, optimization::GetTimings().ftpReplyTimeout, std::chrono::milliseconds(0));
  // A reply after a transfer must not wait for the peer's delayed acknowledgement.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  loginDeadline_ = std::chrono::steady_clock::now() + optimization::GetTimings().ftpLoginTimeout;
}

FTPClient::~FTPClient() {
  cancelPassive();
  if (slot_) server_->endSession(slot_);
  conn_.reset();
}

bool FTPClient::waitUnlessHungUp(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    pollfd p{conn_.get(), POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return false;  // hung up, shut down by an eviction, or the socket failed
  }
}

void FTPClient::setLoggedIn(bool on) {
  if (authenticated_ && !on) {
    // Out of a login again: the login time-out starts anew.
    loginDeadline_ = std::chrono::steady_clock::now() + optimization::GetTimings().ftpLoginTimeout;
  }
  authenticated_ = on;
  if (slot_) server_->setLoggedIn(slot_, on);
}

void FTPClient::sendResponse(int code, std::string_view text) {
  std::string line = std::to_string(code);
  line += ' ';
  line += text;
  line += "\r\n";
  // A reply the client does not take within the reply time-out ends the session, before its next read.
  if (!ftp::sendAll(conn_.get(), line.data(), line.size())) quit_ = true;
}

void FTPClient::handleCommands() {
  std::string buf;
  bool skipping = false;  // inside an over-long line, up to its line feed
  char chunk[4096];
  while (!quit_) {
    if (!authenticated_) {
      // A session that has not logged in is bounded in time, so idle sockets cannot hold the places.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(loginDeadline_ - std::chrono::steady_clock::now());
      pollfd p{conn_.get(), POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        sendResponse(421, "Login timeout");
        return;
      }
    }
    const ssize_t n = ::recv(conn_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n) && !quit_; ++i) {
      if (chunk[i] != '\n') continue;
      if (skipping) {
        skipping = false;
      } else {
        buf.append(chunk + start, i - start);
        // The carriage return before the line feed does not count.
        if (buf.size() - (!buf.empty() && buf.back() == '\r') > kFTPMaxLine) {
          sendResponse(500, "Line too long");
        } else {
          auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
          size_t b = 0, e = buf.size();
          while (b < e && isSpace(buf[b])) ++b;
          while (e > b && isSpace(buf[e - 1])) --e;
          processCommand(buf.substr(b, e - b));
        }
      }
      buf.clear();
      start = i + 1;
    }
    if (quit_) return;
    if (!skipping) {
      buf.append(chunk + start, static_cast<size_t>(n) - start);
      if (buf.size() > kFTPMaxLine + 1) {
        sendResponse(500, "Line too long");
        buf.clear();
        skipping = true;
      }
    }
  }
}

void FTPClient::login(const std::string& password) {
  const std::string addr = ftp::addressText(peer_);
  FTPLoginThrottle& throttle = server_->loginThrottle();
  // An address that keeps failing waits before every answer, right ones included, so guessing from
  // many sessions at once gains nothing.
  if (!waitUnlessHungUp(throttle.reserve(addr, std::chrono::steady_clock::now()))) {
    quit_ = true;
    return;
  }
  const FTPConfig cfg = server_->Config();
  // Both compared in full, so the reply time does not tell which of the two was wrong.
  const bool userOk = ftpConstantTimeEquals(cfg.Username, username_);
  const bool passOk = ftpConstantTimeEquals(cfg.Password, password);
  if (userOk && passOk) {
    setLoggedIn(true);
    sendResponse(230, "User logged in");
    return;
  }
  setLoggedIn(false);
  ++loginFailures_;
  const auto penalty = throttle.failed(addr, std::chrono::steady_clock::now());
  const bool closing = loginFailures_ >= kFTPMaxLoginFailures;
  Logf("FTP login failed from {}{}", addr, closing ? "; closing the session" : "");
  if (!waitUnlessHungUp(optimization::GetTimings().ftpLoginFailPause + penalty)) {
    quit_ = true;
    return;
  }
  sendResponse(530, "Not logged in");
  if (closing) quit_ = true;
}

void FTPClient::processCommand(const std::string& line) {
  const size_t blank = line.find(' ');
  std::string verb = line.substr(0, blank);
  const std::string arg = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });

  if (verb == "USER") {
    username_ = arg;
    setLoggedIn(false);
    sendResponse(331, "User name okay, need password");
    return;
  }
  if (verb == "PASS") {
    login(arg);
    return;
  }
  if (verb == "SYST") {
    sendResponse(215, "UNIX Type: L8");
    return;
  }
  if (verb == "FEAT") {
    static constexpr char kFeat[] = "211-Features:\r\n PASV\r\n EPSV\r\n SIZE\r\n MDTM\r\n211 End\r\n";
    if (!ftp::sendAll(conn_.get(), kFeat, sizeof kFeat - 1)) quit_ = true;
    return;
  }
  if (verb == "QUIT") {
    sendResponse(221, "Goodbye");
    quit_ = true;
    return;
  }
  if (!authenticated_) {
    sendResponse(530, "Not logged in");
    return;
  }

  // The commands that need a permission flag, read from the server at each command before anything else.
  struct Guarded {
    const char* verb;
    bool FTPConfig::*flag;
    const char* refusal;
    void (FTPClient::*op)(const std::string&);
  };
  static const Guarded kGuarded[] = {
      {"RETR", &FTPConfig::AllowDownload, "Download not allowed", &FTPClient::sendFile},
      {"STOR", &FTPConfig::AllowUpload, "Upload not allowed", &FTPClient::receiveFile},
      {"DELE", &FTPConfig::AllowUpload, "Delete not allowed", &FTPClient::deleteFile},
      {"RMD", &FTPConfig::AllowUpload, "Delete not allowed", &FTPClient::removeDirectory},
      {"MKD", &FTPConfig::AllowUpload, "Create not allowed", &FTPClient::makeDirectory},
  };
  for (const Guarded& g : kGuarded) {
    if (verb != g.verb) continue;
    if (!(server_->Config().*g.flag)) return sendResponse(550, g.refusal);
    return (this->*g.op)(arg);
  }

  if (verb == "PWD") {
    sendResponse(257, "\"" + currentDir_ + "\" is current directory");
  } else if (verb == "CWD") {
    const std::string virt = ftpVirtualPath(currentDir_, arg);
    const std::string root = server_->Config().RootDir;
    const std::string local = root + virt;
    struct stat st;
    if (ftpInsideRoot(root, local) && ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      currentDir_ = virt;
      sendResponse(250, "Directory changed to " + currentDir_);
    } else {
      sendResponse(550, "Directory not found");
    }
  } else if (verb == "CDUP") {
    if (currentDir_ == "/") {
      sendResponse(550, "Already at root directory");
    } else {
      currentDir_ = ftpVirtualPath(currentDir_, "..");
      sendResponse(250, "Directory changed to " + currentDir_);
    }
  } else if (verb == "TYPE") {
    sendResponse(200, "Type set to " + arg);
  } else if (verb == "PASV") {
    pasv(false);
  } else if (verb == "EPSV") {
    pasv(true);
  } else if (verb == "LIST") {
    sendList(arg);
  } else if (verb == "NLST") {
    sendNameList(arg);
  } else if (verb == "SIZE") {
    getFileSize(arg);
  } else if (verb == "MDTM") {
    getFileModTime(arg);
  } else {
    sendResponse(502, "Command not implemented");
  }
}

// The result is the root plus the virtual path, with links left in place: root "/srv", directory
// "/a" and argument "b.wav" give "/srv/a/b.wav". It need not exist, so callers must handle a
// missing file themselves.
std::optional<std::string> FTPClient::getFullPath(const std::string& arg) {
  const std::string root = server_->Config().RootDir;
  std::string local = root + ftpVirtualPath(currentDir_, arg);
  if (!ftpInsideRoot(root, local)) return std::nullopt;
  return local;
}

// ---- the settings' port value --------------------------------------------------------------------------

std::optional<int64_t> ftpPortValue(const std::map<std::string, base::Json>& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end() || !it->second.is_number()) return std::nullopt;
  // A number outside the 32-bit range counts as a value of another type.
  const double v = it->second.get<double>();
  // Written as a negated test so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(v >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
        v <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
    return std::nullopt;
  }
  if (it->second.is_number_integer()) return it->second.get<int64_t>();
  // A fraction is cut towards zero, so 21.9 counts as 21. The range test above guarantees that the
  // conversion fits.
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace sonarch::server
