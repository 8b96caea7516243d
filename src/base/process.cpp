#include "base/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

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
    struct pollfd p {
      pidfd, POLLIN, 0
    };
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
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) return true;
    } else if (errno != EINTR) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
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
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (isExec(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Errorf(ErrorKind::NotFound, "exec: \"{}\": executable file not found in $PATH", name);
}

namespace {

// What the child does between vfork and execve, prepared by the parent: the child shares our memory
// and may only make plain system calls, so nothing in it allocates, locks or touches a global.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay
  int stdinFd = -1;           // each >= 3 (see highFd), or -1 to leave the descriptor as it is
  int stdoutFd = -1;
  int stderrFd = -1;
  bool stderrToStdout = false;
  bool ownProcessGroup = true;
  int deathSignal = 0;
  bool ignoreSigpipe = false;
  bool endByGuard = false;
  pid_t parent = 0;
  long maxFd = 1024;
  volatile int err = 0;           // written by the child when it fails before or at the exec
  volatile bool inChdir = false;  // the failure was the change of directory
};

[[noreturn]] __attribute__((noinline, no_sanitize("address", "undefined"))) void childExec(ChildPlan* plan) {
  if (plan->deathSignal != 0) {
    ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(plan->deathSignal));
    // The program may have ended between vfork and prctl; then no signal would ever come.
    if (::getppid() != plan->parent) {
      plan->err = ESRCH;
      ::_exit(127);
    }
  }
  if (plan->ownProcessGroup && ::setpgid(0, 0) != 0) {
    plan->err = errno;
    ::_exit(127);
  }
  // Default dispositions first, then the empty mask: no handler of ours ever runs here. (Caught
  // signals would be reset by the exec anyway; ignored ones, SIGPIPE, would not.)
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // glibc's own refuse: fine
  }
  if (plan->ignoreSigpipe) {
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, nullptr);
  }
  if (plan->stdinFd >= 0 && ::dup2(plan->stdinFd, 0) < 0) {
    plan->err = errno;
    ::_exit(127);
  }
  if (plan->stdoutFd >= 0 && ::dup2(plan->stdoutFd, 1) < 0) {
    plan->err = errno;
    ::_exit(127);
  }
  if (plan->stderrToStdout ? ::dup2(1, 2) < 0 : (plan->stderrFd >= 0 && ::dup2(plan->stderrFd, 2) < 0)) {
    plan->err = errno;
    ::_exit(127);
  }
  // Whatever another part of the program opened without O_CLOEXEC stays out of the child.
#ifdef SYS_close_range
  const bool closed = ::syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
#else
  const bool closed = false;
#endif
  if (!closed) {
    for (long fd = 3; fd < plan->maxFd; ++fd) ::close(static_cast<int>(fd));
  }
  if (plan->cwd && ::chdir(plan->cwd) != 0) {
    plan->err = errno;
    plan->inChdir = true;
    ::_exit(127);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan->path, plan->argv, plan->envp);
  plan->err = errno;
  ::_exit(127);
}

// vfork in its own frame: the child never returns from here.
__attribute__((noinline)) pid_t vforkExec(ChildPlan* plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) childExec(plan);
  return pid;
}

// The capture guard (see the header). Everything the guard process runs after the fork is plain
// system calls on fixed-size memory: the fork copied a program with many threads, whose locks and
// heap may be held by threads that do not exist in the copy.

struct GuardRecord {
  int32_t op;  // kGuardAdd or kGuardRemove
  int32_t pid;
  uint64_t start;
};
static_assert(sizeof(GuardRecord) == 16 && sizeof(GuardRecord) <= PIPE_BUF, "one atomic pipe write");
constexpr int32_t kGuardAdd = 1;
constexpr int32_t kGuardRemove = 2;
// Captures that may run at once; beyond that a capture falls back to its own death signal.
constexpr size_t kGuardSlots = 512;

// Field 22 of /proc/<pid>/stat, the start time in clock ticks since boot; 0 when unreadable.
// Async-signal-safe: the guard calls it too.
__attribute__((no_sanitize("address", "undefined"))) uint64_t procStartTime(pid_t pid) {
  char path[32] = "/proc/";
  char digits[12];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); n == 0 || v != 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  for (const char* t = "/stat"; *t; ++t) path[at++] = *t;
  path[at] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return 0;
  // The name (field 2) may hold spaces and parentheses: count from its last ')'.
  ssize_t i = got - 1;
  while (i >= 0 && buf[i] != ')') --i;
  if (i < 0) return 0;
  int field = 2;
  for (++i; i < got && field < 22; ++i) {
    if (buf[i] == ' ') ++field;
  }
  uint64_t v = 0;
  bool any = false;
  for (; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
    any = true;
  }
  return any ? v : 0;
}

// The guard process: reads records from descriptor 0 until its end, then sends each registered child
// that still runs (same pid, same start time) one SIGTERM, and exits.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "undefined"))) void guardMain(int readFd) {
  // Its own session: a signal to this program's process group or terminal does not reach it. The
  // kernel's and anyone's SIGTERM/SIGINT/SIGHUP are ignored: it ends only at the pipe's end.
  ::setsid();
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::sigaction(sig, &ign, nullptr);
  if (::chdir("/") != 0) {
    // Only so as not to hold a directory busy; staying is harmless.
  }
  // Nothing of this program stays open in it: the pipe becomes standard input, output and error
  // are /dev/null (a reader of our error output must not wait for the guard).
  if (readFd != 0 && ::dup2(readFd, 0) < 0) ::_exit(1);
  const int devNull = ::open("/dev/null", O_RDWR);
  for (int fd : {1, 2}) {
    if (devNull >= 0) {
      ::dup2(devNull, fd);
    } else {
      ::close(fd);
    }
  }
#ifdef SYS_close_range
  const bool closed = ::syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
#else
  const bool closed = false;
#endif
  if (!closed) {
    const long maxFd = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (maxFd > 0 ? maxFd : 1024); ++fd) ::close(static_cast<int>(fd));
  }

  struct Slot {
    pid_t pid;
    uint64_t start;
  };
  Slot slots[kGuardSlots];
  size_t used = 0;
  alignas(GuardRecord) char buf[64 * sizeof(GuardRecord)];
  size_t have = 0;
  for (;;) {
    const ssize_t got = ::read(0, buf + have, sizeof buf - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end: every write end is closed, this program is gone
    have += static_cast<size_t>(got);
    size_t off = 0;
    for (; have - off >= sizeof(GuardRecord); off += sizeof(GuardRecord)) {
      GuardRecord r;
      std::memcpy(&r, buf + off, sizeof r);
      if (r.op == kGuardAdd && used < kGuardSlots) {
        slots[used++] = Slot{r.pid, r.start};
      } else if (r.op == kGuardRemove) {
        for (size_t k = 0; k < used; ++k) {
          if (slots[k].pid == r.pid && slots[k].start == r.start) {
            slots[k] = slots[--used];
            break;
          }
        }
      }
    }
    std::memmove(buf, buf + off, have - off);
    have -= off;
  }
  for (size_t k = 0; k < used; ++k) {
    if (slots[k].start != 0 && procStartTime(slots[k].pid) == slots[k].start) ::kill(slots[k].pid, SIGTERM);
  }
  ::_exit(0);
}

// This program's side of the guard: the write end of its pipe and the captures registered now (so a
// guard that died can be replaced with the same list). One per process, like the spawner.
class CaptureGuard {
 public:
  static CaptureGuard& get() {
    static std::atomic<CaptureGuard*> current{nullptr};
    static std::mutex m;
    CaptureGuard* g = current.load();
    if (g && g->owner_ == ::getpid()) return *g;
    std::lock_guard<std::mutex> lk(m);
    g = current.load();
    if (!g || g->owner_ != ::getpid()) {
      // A forked copy holds the original's write end too: dropping it lets that guard see its end.
      if (g && g->fd_ >= 0) ::close(g->fd_);
      g = new CaptureGuard();  // never destroyed, like the spawner
      current.store(g);
    }
    return *g;
  }

  // From the spawner thread before a guarded child is made: true when a guard runs (starting one if
  // none does or the last one died) and has a free slot.
  bool ready() {
    std::lock_guard<std::mutex> lk(mu_);
    if (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) dropLocked(false);
    }
    if (fd_ < 0 && !startLocked()) return false;
    return live_.size() < kGuardSlots;
  }

  // Registers a child just made; returns its start time, or 0 when the guard could not take it.
  uint64_t add(pid_t pid) {
    const uint64_t start = procStartTime(pid);
    if (start == 0) return 0;
    std::lock_guard<std::mutex> lk(mu_);
    const GuardRecord r{kGuardAdd, pid, start};
    if (!sendLocked(r)) {
      // The guard died since ready(): a new one gets every registered child again.
      dropLocked(true);
      if (!startLocked()) return 0;
      for (const auto& e : live_) {
        if (!sendLocked(GuardRecord{kGuardAdd, e.first, e.second})) return 0;
      }
      if (!sendLocked(r)) return 0;
    }
    live_.emplace_back(pid, start);
    return start;
  }

  // The child has ended and is about to be reaped: its pid may be reused from then on.
  void remove(pid_t pid, uint64_t start) {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t k = 0; k < live_.size(); ++k) {
      if (live_[k].first == pid && live_[k].second == start) {
        live_[k] = live_.back();
        live_.pop_back();
        break;
      }
    }
    if (fd_ >= 0) sendLocked(GuardRecord{kGuardRemove, pid, start});  // a dead guard: nothing to undo
  }

 private:
  CaptureGuard() : owner_(::getpid()) {}

  bool sendLocked(const GuardRecord& r) {
    for (;;) {
      const ssize_t n = ::write(fd_, &r, sizeof r);  // SIGPIPE is ignored: a dead guard is EPIPE
      if (n == static_cast<ssize_t>(sizeof r)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void dropLocked(bool reap) {
    closeFd(fd_);
    if (reap && pid_ > 0) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  bool startLocked() {
    int p[2] = {-1, -1};
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    // Both ends at 3 or above, so the guard's dup2 onto 0..2 never meets them.
    for (int& fd : p) {
      if (fd < 3) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
      }
    }
    if (p[0] < 0 || p[1] < 0) {
      closeFd(p[0]);
      closeFd(p[1]);
      return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) guardMain(p[0]);
    ::close(p[0]);
    if (pid < 0) {
      ::close(p[1]);
      return false;
    }
    fd_ = p[1];
    pid_ = pid;
    return true;
  }

  const pid_t owner_;
  std::mutex mu_;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::vector<std::pair<pid_t, uint64_t>> live_;
};

// The one thread that makes every child (see the header): requests are queued to it and answered
// with the pid, or -1 and the errno.
class Spawner {
 public:
  struct Job {
    ChildPlan* plan;
    pid_t pid = -1;
    int err = 0;
    bool inChdir = false;
    bool done = false;
    uint64_t guardStart = 0;  // non-zero: registered with the capture guard
  };

  // Null when no thread can be started.
  static Spawner* get() {
    // A new one in a forked copy of the program, whose spawner thread was not copied.
    static std::atomic<Spawner*> current{nullptr};
    static std::mutex m;
    Spawner* s = current.load();
    if (s && s->owner_ == ::getpid()) return s;
    std::lock_guard<std::mutex> lk(m);
    s = current.load();
    if (!s || s->owner_ != ::getpid()) {
      try {
        s = new Spawner();  // never destroyed: the thread lives as long as the program
      } catch (const std::system_error&) {
        return nullptr;
      }
      current.store(s);
    }
    return s;
  }

  void run(Job& job) {
    std::unique_lock<std::mutex> lk(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
  }

 private:
  Spawner() : owner_(::getpid()) {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);  // so the child starts with every signal blocked
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lk.unlock();
      job->plan->parent = ::getpid();
      job->plan->err = 0;
      // A guarded child gets no death signal of its own (it would come once per thread of ours as
      // the dying program hands the child on); without a guard it keeps the one it asked for.
      const bool guarded = job->plan->endByGuard && CaptureGuard::get().ready();
      if (guarded) job->plan->deathSignal = 0;
      const pid_t pid = vforkExec(job->plan);
      const int forkErr = errno;
      if (guarded && pid > 0 && job->plan->err == 0) job->guardStart = CaptureGuard::get().add(pid);
      lk.lock();
      if (pid < 0) {
        job->err = forkErr;
      } else if (job->plan->err != 0) {
        job->err = job->plan->err;
        job->inChdir = job->plan->inChdir;
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      } else {
        job->pid = pid;
      }
      job->done = true;
      cv_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

// A descriptor number of at least 3 for `fd` (closing the original), so dup2 onto 0..2 in the child
// never meets itself and every source is closed with the rest before the exec.
int highFd(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

Result<std::shared_ptr<Process>> Process::Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Errorf("exec: no command");
  if (opts.out == Stdio::Stdout) return Errorf("exec: standard output cannot follow itself");
  auto path = LookPath(opts.argv[0]);
  if (!path) return path.error();

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int devNull = -1;
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(devNull);
  };
  auto makePipe = [&](int p[2]) {
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    p[1] = highFd(p[1]);
    return p[1] >= 0;
  };
  if ((opts.out == Stdio::Pipe && !makePipe(outPipe)) || (opts.err == Stdio::Pipe && !makePipe(errPipe))) {
    const int e = errno;
    closeAll();
    return Errorf(ErrorKind::Pipe, "pipe: {}", errnoText(e));
  }
  devNull = highFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull < 0) {
    const int e = errno;
    closeAll();
    return Errorf("exec: \"{}\": open /dev/null: {}", opts.argv[0], errnoText(e));
  }

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envPtr = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envPtr = envp.data();
  }

  ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envPtr;
  plan.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  plan.stdinFd = devNull;
  auto target = [&](Stdio s, int pipeEnd) {
    switch (s) {
      case Stdio::Null:
        return devNull;
      case Stdio::Pipe:
        return pipeEnd;
      default:
        return -1;
    }
  };
  plan.stdoutFd = target(opts.out, outPipe[1]);
  plan.stderrFd = target(opts.err, errPipe[1]);
  plan.stderrToStdout = opts.err == Stdio::Stdout;
  plan.ownProcessGroup = opts.ownProcessGroup;
  plan.deathSignal = opts.deathSignal;
  plan.ignoreSigpipe = opts.ignoreSigpipe;
  plan.endByGuard = opts.endByGuard;
  const long maxFd = ::sysconf(_SC_OPEN_MAX);
  plan.maxFd = maxFd > 0 ? maxFd : 1024;

  Spawner* spawner = Spawner::get();
  if (!spawner) {
    closeAll();
    return Errorf("exec: \"{}\": no thread to start it from", opts.argv[0]);
  }
  Spawner::Job job{&plan};
  spawner->run(job);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(devNull);
  if (job.pid < 0) {
    closeAll();
    if (job.inChdir) return Errorf("exec: \"{}\": chdir {}: {}", opts.argv[0], opts.cwd, errnoText(job.err));
    if (job.err == ENOENT && opts.argv[0].find('/') == std::string::npos) {
      return Errorf(ErrorKind::NotFound, "exec: \"{}\": executable file not found in $PATH", opts.argv[0]);
    }
    return Errorf("exec: \"{}\": {}", opts.argv[0], errnoText(job.err));
  }

  std::shared_ptr<Process> p(new Process());
  p->pid_ = job.pid;
  p->pidfd_ = openPidfd(job.pid);
  p->guarded_ = job.guardStart != 0;
  p->startTime_ = job.guardStart;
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

bool Process::reapLocked(bool block) {
  if (reaped_) return true;
  if (guarded_) {
    // Unregistered while it is still a zombie, so the guard can never signal a reused pid.
    siginfo_t info;
    int r;
    do {
      std::memset(&info, 0, sizeof info);
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r != 0 && errno == EINTR);
    if (r == 0 && info.si_pid != pid_) return false;  // still running
    CaptureGuard::get().remove(pid_, startTime_);
    guarded_ = false;
  }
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

SpawnOptions CaptureSpawnOptions(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.endByGuard = true;
  o.deathSignal = SIGTERM;  // only when the guard cannot be started
  o.ignoreSigpipe = true;
  return o;
}

Result<RunResult> RunWithTimeout(const std::vector<std::string>& argv, const RunOptions& opts) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  SpawnOptions o;
  o.argv = argv;
  o.out = opts.output == RunOutput::None ? Stdio::Null : Stdio::Pipe;
  o.err = opts.output == RunOutput::Combined ? Stdio::Stdout : Stdio::Null;
  o.cwd = opts.cwd;
  auto spawned = Process::Spawn(o);
  if (!spawned) return spawned.error();
  std::shared_ptr<Process> p = *spawned;

  RunResult res;
  const bool limited = opts.timeout.has_value();
  const auto deadline = limited ? Clock::now() + *opts.timeout : Clock::time_point::max();
  auto until = [](Clock::time_point t) {
    const auto now = Clock::now();
    return now >= t ? milliseconds(0) : std::chrono::duration_cast<milliseconds>(t - now) + milliseconds(1);
  };
  int fd = p->StdoutFd();
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  std::optional<Clock::time_point> drainUntil;  // set once the child has ended
  // Sleeps until output arrives, the child ends (its pidfd) or the deadline passes; without a pidfd the
  // child is looked at every 20 ms. Once it has ended only what arrives within the drain time is read
  // (a grandchild may keep the pipe open).
  const int endFd = p->EndFd();
  while (fd >= 0) {
    if (!drainUntil && p->TryWait()) drainUntil = Clock::now() + opts.drainAfterExit;
    const auto now = Clock::now();
    if (!drainUntil && now >= deadline) break;
    int wait = -1;
    if (drainUntil) {
      wait = static_cast<int>(until(*drainUntil).count());
      if (now >= *drainUntil) wait = 0;
    } else if (limited) {
      wait = static_cast<int>(until(deadline).count());
    }
    if (!drainUntil && endFd < 0) wait = wait < 0 ? 20 : std::min(wait, 20);
    struct pollfd pf[2] = {{fd, POLLIN, 0}, {endFd, POLLIN, 0}};
    const nfds_t n = (!drainUntil && endFd >= 0) ? 2 : 1;
    const int r = ::poll(pf, n, wait);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (drainUntil && r == 0 && Clock::now() >= *drainUntil) break;
      continue;
    }
    if (!(pf[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;  // only the end: TryWait reaps it
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      if (res.output.size() < opts.maxOutput) res.output.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of output or a read error
  }
  p->CloseStdout();

  std::optional<ExitStatus> st = limited ? p->WaitFor(until(deadline)) : p->Wait();
  if (st) {
    res.status = *st;
    return res;
  }
  res.timedOut = true;
  if (opts.termGrace) {
    IgnoreError(p->Signal(SIGTERM), "the child may have ended meanwhile; the wait reaps it either way");
    st = p->WaitFor(*opts.termGrace);
  }
  if (!st) {
    IgnoreError(p->Signal(SIGKILL), "the child may have ended meanwhile; the wait reaps it either way");
    st = p->Wait();
  }
  res.status = *st;
  return res;
}

Result<RunResult> RunWithTimeout(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, bool combined,
                                 const std::string& cwd) {
  RunOptions o;
  o.timeout = timeout;
  o.output = combined ? RunOutput::Combined : RunOutput::Stdout;
  o.cwd = cwd;
  return RunWithTimeout(argv, o);
}

Error RunError(const RunResult& r, std::chrono::milliseconds timeout) {
  if (r.timedOut) return Errorf(ErrorKind::TimedOut, "timed out after {}", FormatDuration(timeout));
  if (!r.status.success()) return Error(r.status.str());
  return NoError();
}

}  // namespace sonarch::base
