#include "network/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "base/process.h"
#include "base/vformat.h"
#include "optimization/timings.h"

namespace sonarch::network {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxOutput = 1 << 20;  // tool listings are small; more is dropped
// A tool that went to the background may leave a grandchild holding the pipe: after the tool itself
// ended, read only what arrives this soon.
constexpr milliseconds kDrainAfterExit{200};

milliseconds until(Clock::time_point t) {
  auto now = Clock::now();
  return now >= t ? milliseconds(0) : std::chrono::duration_cast<milliseconds>(t - now) + milliseconds(1);
}

}  // namespace

std::vector<std::string> sudo(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "sudo");
  return argv;
}

bool commandExists(const std::string& name) { return base::LookPath(name).ok(); }

ToolRun runTool(const std::vector<std::string>& argv, Capture capture, milliseconds limit) {
  ToolRun res;
  base::SpawnOptions o;
  o.argv = argv;
  o.out = capture == Capture::None ? base::Stdio::Null : base::Stdio::Pipe;
  o.err = capture == Capture::Combined ? base::Stdio::Stdout : base::Stdio::Null;
  auto spawned = base::Process::Spawn(o);
  if (!spawned) {
    res.err = spawned.error();
    return res;
  }
  std::shared_ptr<base::Process> p = *spawned;
  const bool limited = limit.count() > 0;
  const auto deadline = Clock::now() + limit;
  bool timedOut = false;

  int fd = p->StdoutFd();
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::optional<Clock::time_point> drainUntil;
    char buf[4096];
    for (;;) {
      if (!drainUntil && p->TryWait()) drainUntil = Clock::now() + kDrainAfterExit;
      if (drainUntil && Clock::now() >= *drainUntil) break;
      if (limited && !drainUntil && Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      int wait = 50;
      if (limited) wait = static_cast<int>(std::min<milliseconds>(until(deadline), milliseconds(wait)).count());
      struct pollfd pf {fd, POLLIN, 0};
      int r = ::poll(&pf, 1, wait);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (res.output.size() < kMaxOutput) res.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of output
    }
    p->CloseStdout();
  }

  std::optional<base::ExitStatus> st;
  if (!timedOut) {
    if (!limited) {
      st = p->Wait();
    } else {
      st = p->WaitFor(until(deadline));
      if (!st) timedOut = true;
    }
  }
  if (timedOut) {
    base::IgnoreError(p->Signal(SIGTERM), "a tool that already ended is reaped below");
    st = p->WaitFor(optimization::GetTimings().toolKillGrace);
    if (!st) {
      base::IgnoreError(p->Signal(SIGKILL), "a tool that already ended is reaped below");
      st = p->Wait();
    }
    res.err = base::Errorf("timed out after {}", base::FormatDuration(limit));
    return res;
  }
  if (!st->success()) res.err = base::Error(st->str());
  return res;
}

}  // namespace sonarch::network
