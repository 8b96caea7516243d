#pragma once
// The built-in FTP server: passive mode only, one account, one directory tree (the root) served as "/".
// One process-wide FTPServer (GetFTPServer); every control connection is an FTPClient session on a thread
// of its own. Nothing starts it at start-up and the shutdown leaves it alone: the FTP endpoints start,
// stop and configure it.

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace sonarch::server {

class FTPServer;
struct FTPAcceptLoop;
struct FTPPassive;

// One admitted session as the server counts it. The session's own thread closes the descriptor only
// after it has left the count (endSession), so an eviction never shuts down a reused descriptor.
struct FTPSessionSlot {
  int fd = -1;
  std::string addr;
  bool loggedIn = false;  // guarded by the server's session lock
  bool counted = true;    // still in the count; cleared by endSession or by an eviction
};

// Limits that keep one hostile client from taking the server down.
inline constexpr size_t kFTPMaxSessions = 64;
inline constexpr size_t kFTPMaxSessionsPerAddress = 8;
inline constexpr size_t kFTPMaxLine = 4096;
inline constexpr int kFTPMaxLoginFailures = 3;
inline constexpr size_t kFTPMaxThrottledAddresses = 4096;

// Failed logins by client address: after kFTPMaxLoginFailures failures an address waits `step` more per
// further failure (at most `max`), until `window` has passed since its last failure. Attempts from
// parallel sessions of one address queue up behind each other.
class FTPLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  FTPLoginThrottle(std::chrono::milliseconds step, std::chrono::milliseconds max, std::chrono::milliseconds window)
      : step_(step), max_(max), window_(window) {}
  // How long this login attempt of `addr` waits before it is answered.
  std::chrono::milliseconds reserve(const std::string& addr, Clock::time_point now);
  // Counts a failure; returns the extra wait it earns (added to the usual pause before the reply).
  std::chrono::milliseconds failed(const std::string& addr, Clock::time_point now);
  size_t size();

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point nextAllowed;
  };
  std::chrono::milliseconds penalty(int failures) const;
  std::chrono::milliseconds step_, max_, window_;
  std::mutex mu_;
  std::map<std::string, Entry> byAddress_;
};

// What a session reads from the server at each command.
struct FTPConfig {
  std::string Username;
  std::string Password;
  std::string RootDir;
  bool AllowUpload = false;
  bool AllowDownload = true;
};

class FTPClient {
 public:
  // Takes the accepted control connection.
  FTPClient(base::UniqueFd conn, FTPServer* server);
  ~FTPClient();  // closes the passive listener, a waiting data connection and the control connection
  FTPClient(const FTPClient&) = delete;
  FTPClient& operator=(const FTPClient&) = delete;

  void sendResponse(int code, std::string_view text);
  // The slot the server counts this session in; it leaves the count before the connection is closed.
  void setSlot(std::shared_ptr<FTPSessionSlot> slot) { slot_ = std::move(slot); }
  void handleCommands();
  void processCommand(const std::string& line);
  // The local path of a command argument, or nothing when it does not lie inside the root's real path.
  std::optional<std::string> getFullPath(const std::string& arg);

  // Data side.
  void pasv(bool extended);
  // The accepted passive data connection (a descriptor the caller closes), or -1 after the wait.
  int createDataConnection();
  void sendList(const std::string& arg);
  void sendNameList(const std::string& arg);
  static std::string formatListEntry(const struct stat& st, const std::string& name);
  void sendFile(const std::string& arg);
  void receiveFile(const std::string& arg);
  void deleteFile(const std::string& arg);
  void removeDirectory(const std::string& arg);
  void makeDirectory(const std::string& arg);
  void getFileSize(const std::string& arg);
  void getFileModTime(const std::string& arg);

 private:
  void login(const std::string& password);
  void sendListing(const std::string& arg, bool names);
  void cancelPassive();
  // Waits `d`, or less when the client hangs up or the session is evicted; false then.
  bool waitUnlessHungUp(std::chrono::milliseconds d);
  void setLoggedIn(bool on);

  base::UniqueFd conn_;
  FTPServer* server_;
  std::string currentDir_ = "/";
  bool authenticated_ = false;
  std::string username_;
  int loginFailures_ = 0;
  bool quit_ = false;
  std::chrono::steady_clock::time_point loginDeadline_;
  std::shared_ptr<FTPSessionSlot> slot_;
  sockaddr_storage peer_{};   // the control connection's peer
  sockaddr_storage local_{};  // and its local address

  std::mutex dataMu_;  // guards passive_ (the passive listener and its waiting data connection)
  std::shared_ptr<FTPPassive> passive_;
};

class FTPServer {
 public:
  // The account from the settings "ftp_username" and "ftp_password"; the other fields at their defaults.
  FTPServer(std::string username, std::string password);
  FTPServer(const FTPServer&) = delete;
  FTPServer& operator=(const FTPServer&) = delete;

  // No error when started or already running; else the root creation's or the listen's error.
  base::Error Start();
  // Closes the listener; connected sessions go on until their clients leave.
  base::Error Stop();
  // Takes the keys of a settings request ("enabled", "port", "username", "password", "root_dir",
  // "allow_upload", "allow_download"); never starts, stops or restarts the server.
  base::Error UpdateConfig(const std::map<std::string, base::Json>& values);
  // Moves the root (the storage settings); sessions use it from their next command.
  void SetRootDir(const std::string& dir);
  // The check a root must pass at every Start (the endpoints install the recordings-directory policy).
  void SetRootCheck(std::function<bool(const std::string&)> allowed);

  bool IsEnabled();
  bool IsRunning();
  int GetPort();
  FTPConfig Config();

  void acceptConnections(std::shared_ptr<FTPAcceptLoop> loop);
  void handleConnection(base::UniqueFd fd, std::shared_ptr<FTPSessionSlot> slot);

  // Session accounting for the caps. At a cap the oldest session that has not logged in (from the
  // same address at the per-address cap) is shut down to make room; nothing (no slot) when every
  // session there is logged in.
  std::shared_ptr<FTPSessionSlot> admitSession(const std::string& addr, int fd);
  void endSession(const std::shared_ptr<FTPSessionSlot>& slot);
  void setLoggedIn(const std::shared_ptr<FTPSessionSlot>& slot, bool on);
  FTPLoginThrottle& loginThrottle() { return throttle_; }

 private:
  bool evictOldestNotLoggedIn(const std::string* addr);

  std::shared_mutex mu;  // guards every field below
  bool Enabled = false;
  int32_t Port = 21;
  std::string Username;
  std::string Password;
  std::string RootDir = "/opt/disk1/recordings";
  bool AllowUpload = false;
  bool AllowDownload = true;
  bool Running = false;
  std::shared_ptr<FTPAcceptLoop> listener;  // the listener and stop signal of the current start
  std::function<bool(const std::string&)> rootAllowed_;

  std::mutex sessionsMu_;                                // guards the session list, the counts and every slot's fields
  std::list<std::shared_ptr<FTPSessionSlot>> sessions_;  // oldest first
  std::map<std::string, size_t> sessionsByAddress_;
  FTPLoginThrottle throttle_;
};

// The process-wide server, created stopped on first use.
FTPServer* GetFTPServer();

// Path helpers (exposed for tests).
// The cleaned virtual path of `arg` seen from `currentDir` (always absolute, never above "/").
std::string ftpVirtualPath(const std::string& currentDir, const std::string& arg);
// True when `localPath`, with links followed up to its deepest existing part, lies inside the real
// path of `root`.
bool ftpInsideRoot(const std::string& root, const std::string& localPath);
// "LIST -la dir" takes "dir": leading words that begin with "-" are options.
std::string ftpListPathArgument(const std::string& arg);
// The integer part of a JSON number under `key`; nothing when missing, not a number, or outside the
// 32-bit range (which counts as a value of another type).
std::optional<int64_t> ftpPortValue(const std::map<std::string, base::Json>& values, const char* key);
// Equal texts, in a time that does not depend on where they differ; an empty `expected` never matches.
bool ftpConstantTimeEquals(const std::string& expected, const std::string& given);

}  // namespace sonarch::server
