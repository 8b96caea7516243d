/*
 * Starts child programs with posix_spawnp, tracks each by its pid and, where the kernel offers
 * one, a pidfd, and turns the wait status into an ExitStatus. Waiting takes two steps: waitEnded
 * sleeps without the lock and leaves the zombie in place, then reapLocked collects it under mu_
 * and caches the status. Signal takes the same lock and checks the same flag before it uses the
 * pid. RunWithTimeout builds on this: it spawns, drains the output, waits for what is left of the
 * time and kills a child that is still running.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/vformat.h"

extern char** environ;

namespace sonarch::base {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Returns a descriptor that poll can wait on. With -1, waitEnded falls back to waitid and
// RunWithTimeout looks at the child every 20 ms.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Setting the descriptor to -1 makes a second call do nothing, so closeAll and the destructor can
// run over descriptors that are already closed.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Waits until the child has ended without reaping it (it stays a zombie, so its pid cannot be reused
// while Signal may still use it). Returns true when it has ended within the time-out (negative: forever).
bool waitEnded(pid_t pid, int pidfd, int timeoutMs) {
  if (pidfd >= 0) {
    struct pollfd p {pidfd, POLLIN, 0};
    for (;;) {
      const int r = ::poll(&p, 1, timeoutMs);
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return true;  // let the reaper find out
      // EINTR: a time-out restarts in full, which only makes the wait a little longer.
    }
  }
  siginfo_t info;
  if (timeoutMs < 0) {
    for (;;) {
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
      if (errno != EINTR) return true;
    }
  }
  // No pidfd: short polls until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // With WNOHANG, waitid also returns 0 while the child is still running. Only si_pid tells the
    // two cases apart, so it must be cleared before each call.
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) return true;
    } else if (errno != EINTR) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Sleeps for the time left, but at most 10 ms; the extra microsecond keeps the sleep above
    // zero when less than a millisecond is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    ::usleep(static_cast<useconds_t>(std::min<int64_t>(left.count(), 10) * 1000 + 1));
  }
}

}  // namespace

std::string ExitStatus::str() const {
  // Must come first: a failed wait leaves the other fields at their defaults, which would read as
  // "exit status 0".
  if (waitFailed) return waitError;
  if (signal != 0) {
    std::string name = ::strsignal(signal) ? ::strsignal(signal) : "unknown signal";
    // strsignal gives "Terminated", which becomes "signal: terminated".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (exited && code == 0) return "<nil>";
  return fmt::format("exit status {}", code);
}

Result<std::string> LookPath(const std::string& name) {
  auto isExec = [](const std::string& p) {
    // access with X_OK can also succeed for a directory, hence the test for a regular file.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return Errorf("exec: \"\": executable file not found in $PATH");
  if (name.find('/') != std::string::npos) {
    if (isExec(name)) return name;
    return Errorf("exec: \"{}\": {}", name, errnoText(errno ? errno : ENOENT));
  }
  const char* pathEnv = ::getenv("PATH");
  const std::string path = pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current directory: "/bin::/usr/bin" searches "/bin", "." and
    // "/usr/bin".
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (isExec(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Errorf("exec: \"{}\": executable file not found in $PATH", name);
}

// The Process that owns the descriptors is created only after the spawn has succeeded, so an error
// path before that has to close the pipes itself.
Result<std::shared_ptr<Process>> Process::Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Errorf("exec: no command");
  if (opts.out == Stdio::Stdout) return Errorf("exec: standard output cannot follow itself");

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (opts.out == Stdio::Pipe && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    closeAll();
    return Errorf("pipe: {}", errnoText(e));
  }
  if (opts.err == Stdio::Pipe && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    closeAll();
    return Errorf("pipe: {}", errnoText(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  switch (opts.out) {
    case Stdio::Null: posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0); break;
    // The copy made by dup2 does not carry O_CLOEXEC, so descriptor 1 survives the exec while the
    // original pipe ends do not.
    case Stdio::Pipe: posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1); break;
    // Inherit: without an action the child keeps this program's descriptor.
    default: break;
  }
  switch (opts.err) {
    case Stdio::Null: posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0); break;
    case Stdio::Pipe: posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2); break;
    // File actions run in the order they were added, so descriptor 1 already has its final target
    // when it is copied to 2.
    case Stdio::Stdout: posix_spawn_file_actions_adddup2(&fa, 1, 2); break;
    default: break;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever another part of the program opened without O_CLOEXEC stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  // The directory changes before the exec, so a relative program path with a "/" is resolved
  // against cwd.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  // The pointers borrow from opts, which outlives the spawn call.
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envPtr = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envPtr = envp.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envPtr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The write ends must be closed here, or a reader would never see the end of the output while
  // this process still held them.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    closeAll();
    if (rc == ENOENT && opts.argv[0].find('/') == std::string::npos) {
      return Errorf("exec: \"{}\": executable file not found in $PATH", opts.argv[0]);
    }
    return Errorf("exec: \"{}\": {}", opts.argv[0], errnoText(rc));
  }

  std::shared_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The child has not been reaped yet, so its pid still names it even if it has already ended.
  p->pidfd_ = openPidfd(pid);
  p->outFd_ = outPipe[0];
  p->errFd_ = errPipe[0];
  p->args_ = opts.argv;
  return p;
}

Process::~Process() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Collects a child that has already ended; one that is still running is neither killed nor
    // waited for.
    if (!reaped_) reapLocked(false);
  }
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(pidfd_);
}

void Process::CloseStdout() { closeFd(outFd_); }
void Process::CloseStderr() { closeFd(errFd_); }

// Once this returns true, status_ is final and later calls return at once. The callers here pass
// false, since a blocking waitpid under mu_ would keep Signal out until the child ended.
bool Process::reapLocked(bool block) {
  if (reaped_) return true;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // Nobody else reaps our children, so this means the child is gone without a status.
    reaped_ = true;
    status_.waitFailed = true;
    status_.waitError = "wait: " + errnoText(errno);
    return true;
  }
  reaped_ = true;
  if (WIFEXITED(st)) {
    status_.exited = true;
    status_.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status_.signal = WTERMSIG(st);
  }
  return true;
}

// Sleeps outside the lock so that another thread can still signal the child. Several waiters may
// wake together: the first to get the lock reaps, the others receive the cached status.
ExitStatus Process::Wait() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (reapLocked(false)) return status_;
    }
    if (!waitEnded(pid_, pidfd_, -1)) continue;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (reapLocked(false)) return status_;
    }
    // Woken without an ended child (a failing poll): do not spin.
    ::usleep(10000);
  }
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (reaped_) return status_;
  }
  // waitEnded takes a negative time-out as forever, so it is raised to 0, which is a single look.
  const int ms = static_cast<int>(std::max<int64_t>(0, timeout.count()));
  if (!waitEnded(pid_, pidfd_, ms)) return std::nullopt;
  std::lock_guard<std::mutex> lk(mu_);
  if (reapLocked(false)) return status_;
  return std::nullopt;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reapLocked(false)) return status_;
  return std::nullopt;
}

bool Process::Reaped() {
  std::lock_guard<std::mutex> lk(mu_);
  return reaped_;
}

Error Process::Signal(int sig) {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return Error("os: process already finished");
  // A positive pid reaches the child alone, not the rest of its process group.
  if (::kill(pid_, sig) != 0) return Errorf("kill: {}", errnoText(errno));
  return NoError();
}

Result<RunResult> RunWithTimeout(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 bool combined, const std::string& cwd) {
  SpawnOptions o;
  o.argv = argv;
  o.out = Stdio::Pipe;
  o.err = combined ? Stdio::Stdout : Stdio::Null;
  o.cwd = cwd;
  auto spawned = Process::Spawn(o);
  if (!spawned) return spawned.error();
  std::shared_ptr<Process> p = *spawned;

  constexpr size_t kMaxOutput = 4 << 20;  // a tool's listing, never a stream
  RunResult res;
  // One deadline covers both reading and waiting: with a time-out of 5 s, of which 4 s go into
  // reading, WaitFor gets the remaining 1 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Non-blocking, so a read that finds no data returns EAGAIN instead of holding the loop past the
  // deadline.
  int fd = p->StdoutFd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  bool exited = false;
  // Sleeps until output arrives, the child ends (its pidfd) or the deadline passes; without a pidfd the
  // child is looked at every 20 ms. Once it has ended only what is already there is drained (a
  // grandchild may keep the pipe open).
  const int endFd = p->EndFd();
  while (fd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (!exited && p->TryWait()) exited = true;
    // The cast drops fractions, so 0.4 ms would become a time-out of 0 and the loop would spin;
    // the added millisecond prevents that.
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    struct pollfd pf[2] = {{fd, POLLIN, 0}, {endFd, POLLIN, 0}};
    // The pidfd stays readable once the child has ended, so it is left out from then on, or it
    // would wake each poll.
    const nfds_t n = (!exited && endFd >= 0) ? 2 : 1;
    const int r = ::poll(pf, n, exited ? 0 : (endFd >= 0 ? left : std::min(left, 20)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (exited && r == 0) break;
      continue;
    }
    if (!(pf[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;  // only the end: TryWait reaps it
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      // Past the limit output is still read but no longer kept, so the child does not block on a
      // full pipe. The size is tested before the append, so the result can pass the limit by up to
      // 4095 bytes.
      if (res.output.size() < kMaxOutput) res.output.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of output or a read error
  }
  p->CloseStdout();

  const auto now = std::chrono::steady_clock::now();
  // Even with nothing left, WaitFor takes one look, so a child that has already ended counts as
  // finished and not as timed out.
  const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                   : std::chrono::milliseconds(0);
  if (auto st = p->WaitFor(left)) {
    res.status = *st;
    return res;
  }
  res.timedOut = true;
  // SIGKILL cannot be caught or ignored, so the Wait below needs no time limit. If the child ends
  // just before the signal, its own status is kept and timedOut stays set.
  p->Signal(SIGKILL);
  res.status = p->Wait();
  return res;
}

Error RunError(const RunResult& r, std::chrono::milliseconds timeout) {
  // Tested first, because a child killed at the deadline would otherwise read as "signal: killed".
  if (r.timedOut) return Errorf("timed out after {}", FormatDuration(timeout));
  if (!r.status.success()) return Error(r.status.str());
  return NoError();
}

}  // namespace sonarch::base
