/*
 * Gives the VPN clients timed background work that can be cancelled, tool runs bounded by a
 * time-out, value checks, private files and parsers of interface listings. DelayedWork ties its
 * parts together by an epoch number: an action or a pause belongs to the epoch it began in, and
 * Cancel ends it by moving that number on. Tool results stay in one Result value, from which
 * ToolError and ToolOutput take the failure and the text. ScheduleConfigAction builds on
 * DelayedWork and needs the work object to outlive the actions it arms.
 */
#include "vpn/vpn_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timer.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/timings.h"

namespace sonarch::vpn {

using base::Error;

// When no thread can be made the task never runs, and the caller learns nothing of it beyond the
// log line.
void spawn(std::function<void()> fn) {
  if (!base::SpawnDetached(std::move(fn))) base::Logf("Cannot start a background task");
}

Ticker::Ticker(std::shared_ptr<StopSignal> stop, std::chrono::milliseconds interval)
    : stop_(std::move(stop)), interval_(interval), next_(std::chrono::steady_clock::now()) {}

bool Ticker::Next() {
  // Due times advance from the previous due time, not from now, so the time spent on work does not
  // add up as drift.
  next_ += interval_;
  const auto now = std::chrono::steady_clock::now();
  // Missed ticks collapse into one. With a 10 s interval and work lasting from 10 s to 25 s, the
  // tick due at 20 s comes at 25 s and the next at 35 s.
  if (next_ < now) next_ = now;
  return !stop_->WaitUntil(next_);
}

void DelayedWork::Schedule(std::chrono::milliseconds d, std::function<void(uint64_t)> fn) {
  ScheduleIn(epoch_.load(), d, std::move(fn));
}

void DelayedWork::ScheduleIn(uint64_t epoch, std::chrono::milliseconds d, std::function<void(uint64_t)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  if (epoch_.load() != epoch) return;  // Cancel holds this lock while it moves the epoch on
  // The callback takes no lock of its own, so fn may call Schedule or Cancel on this same object.
  // It captures this, which must therefore outlive the timer.
  auto timer = base::AfterFunc(d, [this, epoch, fn = std::move(fn)] {
    if (epoch_.load() == epoch) fn(epoch);
  });
  // The epoch is what cancels; the handles only end pending timers early, so the oldest may go.
  if (timers_.size() >= 64) timers_.erase(timers_.begin());
  timers_.push_back(std::move(timer));
}

void DelayedWork::Cancel() {
  std::vector<std::shared_ptr<base::Timer>> timers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The epoch moves under mu_, so ScheduleIn either arms its timer before the swap below or sees
    // the new epoch and arms nothing. A Pause cannot miss the change between its test and its wait
    // either.
    epoch_.fetch_add(1);
    timers.swap(timers_);
  }
  cv_.notify_all();
  // Stopped outside the lock, so an action running right now can still take mu_ to schedule more
  // work.
  for (auto& t : timers) t->Stop();
}

bool DelayedWork::Pause(std::chrono::milliseconds d, uint64_t epoch) {
  std::unique_lock<std::mutex> lk(mu_);
  // wait_for returns the predicate's last value: true means cancelled, hence the negation. An
  // epoch that is already old returns false without waiting.
  return !cv_.wait_for(lk, d, [&] { return epoch_.load() != epoch; });
}

ToolRunner DefaultToolRunner() {
  return [](const std::vector<std::string>& argv, bool combined) {
    // The time-out is read at each run, not when the runner is made.
    return base::RunWithTimeout(argv, optimization::GetTimings().vpnToolTimeout, combined);
  };
}

Error ToolError(const base::Result<base::RunResult>& r) {
  if (!r.ok()) return r.error();
  return base::RunError(*r, optimization::GetTimings().vpnToolTimeout);
}

std::string ToolOutput(const base::Result<base::RunResult>& r) { return r.ok() ? r->output : std::string(); }

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // An empty string is found at every position, so the loop below would insert masks without
    // end.
    if (s.empty()) continue;
    // The search resumes behind the 8 characters just written, so a secret made of asterisks
    // cannot match its own mask. Secret "abc" in "xabcabc" is replaced at 1, and the search goes
    // on at 9.
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 8)) {
      text.replace(pos, s.size(), "********");
    }
  }
  return text;
}

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool IsWireGuardKey(std::string_view key) {
  // 32 bytes are 43 base64 digits and one "="; the last digit carries two unused bits, which must be 0.
  if (key.size() != 44 || key[43] != '=') return false;
  for (size_t i = 0; i < 43; ++i) {
    if (base64Value(key[i]) < 0) return false;
  }
  // 43 digits of 6 bits make 258 bits, 2 more than 32 bytes need. A last digit "8" has the value
  // 60, whose low two bits are 0; "9" is 61 and fails.
  return (base64Value(key[42]) & 3) == 0;
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(list, ",")) {
    const std::string_view item = base::Trim(piece);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

Error CreateExclusiveFile(const std::string& path, std::string_view content) {
  return base::WriteNewFile(path, content, 0600);
}

Error WriteSecretFile(const std::string& path, std::string_view content) {
  base::NewFileOptions opts;
  opts.sync = true;
  opts.rename = true;
  return base::WriteNewFile(path, content, 0600, opts);
}

Error EnsurePrivateDir(const std::string& dir) {
  if (Error err = base::MkdirAll(dir, 0700)) return err;
  struct stat st {};
  // lstat reports a link as a link, so a link to a directory fails the type check below, where
  // stat would let it through.
  if (::lstat(dir.c_str(), &st) != 0) return base::PathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::PathError("mkdir", dir, ENOTDIR);
  if (st.st_uid != ::geteuid()) return base::Errorf("mkdir {}: owned by another user", dir);
  // Comes after the type and owner checks because chmod follows links. The mask 07777 includes the
  // setuid, setgid and sticky bits, so a directory with one of those is reset as well.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return {};
}

std::string Setting(const char* key) {
  auto v = database::GetDB()->GetSetting(key);
  return v ? *v : std::string();
}

void StoreSetting(const char* key, const std::string& value) {
  // The line names the key and the error but not the value, since private keys are stored through
  // here too.
  if (Error err = database::GetDB()->SetSetting(key, value)) base::Logf("Warning: Failed to save {}: {}", key, err);
}

void ScheduleConfigAction(DelayedWork& work, bool oldConnected, bool oldEnabled, bool enabled,
                          std::function<void()> stop, std::function<void(uint64_t)> start) {
  // Even immediate actions go through a timer: WireGuardClient::UpdateConfig calls this with its
  // lock held, and its stop and start take that same lock.
  const auto now = std::chrono::milliseconds(0);
  if (oldConnected && enabled != oldEnabled) {
    const auto restartPause = optimization::GetTimings().vpnRestartPause;
    work.Schedule(now, [&work, enabled, restartPause, stop, start](uint64_t) {
      stop();
      // Schedule reads the epoch afresh here. The client's stop cancels this very work object, so
      // a restart bound to the epoch passed to this action would never be armed.
      if (enabled) work.Schedule(restartPause, start);
    });
  } else if (enabled && !oldConnected) {
    work.Schedule(now, start);
  } else if (!enabled && oldConnected) {
    work.Schedule(now, [stop](uint64_t) { stop(); });
  }
}

Error ReportReconnect(const char* category, const Error& err) {
  if (err) {
    logger::Add("ERROR", category, "Ошибка переподключения: " + err.message());
  } else {
    logger::Add("INFO", category, "Переподключение выполнено");
  }
  return err;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

namespace {

// The second whitespace-separated field of the first line holding "inet " with at least two fields.
std::string inetField(std::string_view output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // "inet6 " does not contain "inet ", so IPv6 lines are passed over.
    if (line.find("inet ") == std::string_view::npos) continue;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() < 2) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const size_t b = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      // Trailing blanks would otherwise count as an empty field.
      if (i > b) fields.push_back(line.substr(b, i - b));
    }
    if (fields.size() >= 2) return std::string(fields[1]);
  }
  return {};
}

}  // namespace

std::string InetFromIfconfig(std::string_view output) { return inetField(output); }

std::string InetFromIpAddr(std::string_view output) {
  std::string f = inetField(output);
  const size_t slash = f.find('/');
  return slash == std::string::npos ? f : f.substr(0, slash);
}

}  // namespace sonarch::vpn
