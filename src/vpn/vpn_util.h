#pragma once
// What the VPN clients and the manager share: stop signals and cancellable delayed work, the tool
// runner (every program with a time-out), checks of values before a file or a command sees them,
// files that hold secrets, and the parsers of interface listings.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netcheck.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/timer.h"

namespace sonarch::vpn {

using base::StopSignal;

// Starts a task of a client or the manager on its own thread; a failure to make one is logged.
void spawn(std::function<void()> fn);

// Ticks every `interval` from its creation, whatever the work between two ticks took (a tick that is
// already due comes at once), until the stop signal fires.
class Ticker {
 public:
  Ticker(std::shared_ptr<StopSignal> stop, std::chrono::milliseconds interval);
  // Waits for the next tick; false when the signal fired.
  bool Next();

 private:
  std::shared_ptr<StopSignal> stop_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point next_;
};

// Delayed actions of a client or the manager on base timers. Cancel stops every pending one and
// moves the epoch on, so an action that already fired sees that it was cancelled (Current differs
// from the epoch it was scheduled in) and pauses taken inside an action end at once.
class DelayedWork {
 public:
  uint64_t Current() const { return epoch_.load(); }
  // Runs fn(epoch) after `d` unless cancelled first.
  void Schedule(std::chrono::milliseconds d, std::function<void(uint64_t epoch)> fn);
  // The same for work of `epoch` (a task of one start): nothing is armed when that was cancelled.
  void ScheduleIn(uint64_t epoch, std::chrono::milliseconds d, std::function<void(uint64_t epoch)> fn);
  void Cancel();
  // Waits `d`; false when the work of `epoch` was cancelled before or meanwhile.
  bool Pause(std::chrono::milliseconds d, uint64_t epoch);

 private:
  std::atomic<uint64_t> epoch_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<base::Timer>> timers_;
};

// Runs one tool to its end within the VPN tool time-out. `combined` also captures standard error.
using ToolRunner = std::function<base::Result<base::RunResult>(const std::vector<std::string>& argv, bool combined)>;
ToolRunner DefaultToolRunner();
// The failure of a run as the program's own error ("exit status 1"), none on success.
base::Error ToolError(const base::Result<base::RunResult>& r);
// The output of a run ("" when it could not start).
std::string ToolOutput(const base::Result<base::RunResult>& r);

// Every non-empty secret of `secrets` in `text` replaced by "********".
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// The interface name rule, shared with the network settings.
using base::IsValidInterfaceName;
// A WireGuard key: the base64 text of exactly 32 bytes.
bool IsWireGuardKey(std::string_view key);
// Addresses, CIDR lists and host:port, shared with the network settings.
using base::IsCIDR;
using base::IsCIDRList;
using base::IsEndpoint;

// Items of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> SplitList(std::string_view list);

// A new file created with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, every write checked.
base::Error CreateExclusiveFile(const std::string& path, std::string_view content);
// Replaces `path` by a new 0600 file with `content`: written under a fresh name beside it, synced,
// then renamed into place (a link planted at `path` is replaced, never followed).
base::Error WriteSecretFile(const std::string& path, std::string_view content);
// A directory of this process's user with mode 0700, created with its parents; an existing link or
// a directory of another user is refused.
base::Error EnsurePrivateDir(const std::string& dir);

// A stored setting ("" when unreadable), and a store whose failure is logged.
std::string Setting(const char* key);
void StoreSetting(const char* key, const std::string& value);

// The background action of UpdateConfig, the same for both clients: a tunnel that was up and whose
// switch changed is stopped (and started again after the restart pause when now switched on); a
// switched-on idle client is started; a switched-off running one is stopped.
void ScheduleConfigAction(DelayedWork& work, bool oldConnected, bool oldEnabled, bool enabled,
                          std::function<void()> stop, std::function<void(uint64_t epoch)> start);
// The events of a finished reconnect in `category`; returns `err`.
base::Error ReportReconnect(const char* category, const base::Error& err);

// TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// The IPv4 address of a listing: the second field of the first line holding "inet " (ifconfig form,
// as printed), or that field up to "/" (ip addr form, which also skips "inet6" lines).
std::string InetFromIfconfig(std::string_view output);
std::string InetFromIpAddr(std::string_view output);

}  // namespace sonarch::vpn
