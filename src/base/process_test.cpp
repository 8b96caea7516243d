#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace sonarch::base {
namespace {

using namespace std::chrono_literals;

int countOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

std::string procStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

std::shared_ptr<Process> mustSpawn(SpawnOptions o) {
  auto r = Process::Spawn(o);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}

constexpr const char* kHelperEnv = "SONARCH_PROCESS_TEST_HELPER";
constexpr const char* kMarkEnv = "SONARCH_PROCESS_TEST_MARK";

// This test binary run as one of the ProcessHelper tests (its mode, and a mark file when given, in the
// environment), with the pid of the child it reports as "sleeper=<pid>" (0 when it reports none; what it
// printed is in `out`).
struct HelperRun {
  std::shared_ptr<Process> proc;
  pid_t child = 0;
  std::string out;
};
HelperRun runHelper(const std::string& test, const std::string& mode, const std::string& mark = "") {
  std::vector<std::string> env{std::string(kHelperEnv) + "=" + mode, "PATH=" + std::string(::getenv("PATH")),
                               "ASAN_OPTIONS=detect_leaks=0"};
  if (!mark.empty()) env.push_back(std::string(kMarkEnv) + "=" + mark);
  HelperRun run;
  run.proc =
      mustSpawn({.argv = {"/proc/self/exe", "--gtest_filter=ProcessHelper." + test}, .out = Stdio::Pipe, .env = env});
  if (!run.proc) return run;
  char b[64];
  ssize_t n;
  size_t at;
  while (((at = run.out.find("sleeper=")) == std::string::npos || run.out.find('\n', at) == std::string::npos) &&
         (n = ::read(run.proc->StdoutFd(), b, sizeof b)) > 0) {
    run.out.append(b, static_cast<size_t>(n));
  }
  if (at != std::string::npos) run.child = static_cast<pid_t>(std::atoi(run.out.c_str() + at + 8));
  return run;
}

TEST(ProcessTest, ExitStatusTexts) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"true"}, "<nil>"},
      {{"false"}, "exit status 1"},
      {{"sh", "-c", "exit 7"}, "exit status 7"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto p = mustSpawn({.argv = c.argv});
    ASSERT_TRUE(p);
    const ExitStatus st = p->Wait();
    EXPECT_EQ(st.str(), c.want) << c.argv.back();
    EXPECT_EQ(st.success(), c.want == "<nil>");
  }
}

TEST(ProcessTest, MissingProgramIsASpawnError) {
  auto r = Process::Spawn({.argv = {"no-such-program-here"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_TRUE(LookPath("no-such-program-here").error().is(ErrorKind::NotFound));
  EXPECT_FALSE(Process::Spawn({.argv = {}}).ok());
  EXPECT_FALSE(LookPath("no-such-program-here").ok());
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->back(), 'h');
}

// With no descriptor left for the pipes, the start fails as a pipe failure (callers name the pipe).
TEST(ProcessTest, APipeThatCannotBeMadeIsAPipeError) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filled;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filled.push_back(fd);
  auto r = Process::Spawn({.argv = {"true"}, .out = Stdio::Pipe});
  for (int fd : filled) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pipe: Too many open files");
  EXPECT_TRUE(r.error().is(ErrorKind::Pipe));
}

TEST(ProcessTest, ChildStartsWithCleanSignalsStdinAndDescriptors) {
  // This program blocks the shutdown signals and ignores SIGPIPE; none of that may reach a child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC

  auto p = mustSpawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(p);
  // Wait until the exec has happened (the status shows "sleep").
  for (int i = 0; i < 500 && procStatusField(p->Pid(), "Name") != "sleep"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(procStatusField(p->Pid(), "SigBlk"), "0000000000000000");
  // Signals 1..31 only: glibc itself leaves its two internal real-time signals ignored across exec.
  EXPECT_EQ(std::stoull(procStatusField(p->Pid(), "SigIgn"), nullptr, 16) & 0x7fffffffULL, 0ULL);
  EXPECT_EQ(::getpgid(p->Pid()), p->Pid()) << "child runs in a process group of its own";
  char target[256] = {};
  ASSERT_GT(::readlink(("/proc/" + std::to_string(p->Pid()) + "/fd/0").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  EXPECT_EQ(::access(("/proc/" + std::to_string(p->Pid()) + "/fd/" + std::to_string(leaked)).c_str(), F_OK), -1);
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait().str(), "signal: terminated");

  ::close(leaked);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ProcessTest, TimedWaitSignalAndNoSignalAfterReap) {
  auto p = mustSpawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(100ms).has_value());
  EXPECT_FALSE(p->TryWait().has_value());
  EXPECT_FALSE(p->Reaped());
  ASSERT_TRUE(p->Signal(SIGKILL).ok());
  auto st = p->WaitFor(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->str(), "signal: killed");
  EXPECT_TRUE(p->Reaped());
  const Error again = p->Signal(SIGTERM);
  EXPECT_TRUE(again);
  EXPECT_EQ(again.message(), "os: process already finished");
  EXPECT_EQ(p->Wait().str(), "signal: killed");  // the status stays
}

TEST(ProcessTest, SeveralWaitersSeeOneStatus) {
  auto p = mustSpawn({.argv = {"sh", "-c", "sleep 0.3; exit 3"}});
  ASSERT_TRUE(p);
  std::vector<std::string> got(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&, i] { got[i] = p->Wait().str(); });
  ts.emplace_back([&] {
    std::optional<ExitStatus> st;
    while (!(st = p->WaitFor(50ms))) {
    }
    got[3] = st->str();
  });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "exit status 3");
}

TEST(ProcessTest, PipesEnvAndWorkingDirectory) {
  auto p = mustSpawn({.argv = {"sh", "-c", "printf '%s|%s' \"$FOO\" \"$(pwd)\"; echo oops >&2"},
                      .out = Stdio::Pipe,
                      .err = Stdio::Pipe,
                      .cwd = "/tmp",
                      .env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(p);
  auto readAll = [](int fd) {
    std::string s;
    char b[256];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    return s;
  };
  EXPECT_EQ(readAll(p->StdoutFd()), "bar|/tmp");
  EXPECT_EQ(readAll(p->StderrFd()), "oops\n");
  EXPECT_TRUE(p->Wait().success());
}

TEST(ProcessTest, RunWithTimeoutCapturesAndKills) {
  auto both = RunWithTimeout({"sh", "-c", "echo out; echo err >&2; exit 2"}, 5s, true);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->output, "out\nerr\n");
  EXPECT_EQ(both->status.str(), "exit status 2");
  EXPECT_EQ(RunError(*both, 5s).message(), "exit status 2");

  auto outOnly = RunWithTimeout({"sh", "-c", "echo out; echo err >&2"}, 5s, false);
  ASSERT_TRUE(outOnly.ok());
  EXPECT_EQ(outOnly->output, "out\n");
  EXPECT_FALSE(RunError(*outOnly, 5s));

  auto emptyStdin = RunWithTimeout({"cat"}, 5s);
  ASSERT_TRUE(emptyStdin.ok());
  EXPECT_EQ(emptyStdin->output, "");
  EXPECT_TRUE(emptyStdin->status.success());

  // The time-out leaves the shell ample time to print its line even on a loaded machine.
  auto slow = RunWithTimeout({"sh", "-c", "echo started; exec sleep 30"}, 3s);
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE(slow->timedOut);
  EXPECT_EQ(slow->output, "started\n");
  EXPECT_EQ(slow->status.str(), "signal: killed");
  EXPECT_EQ(RunError(*slow, 3s).message(), "timed out after 3s");
  EXPECT_TRUE(RunError(*slow, 3s).is(ErrorKind::TimedOut));
  EXPECT_TRUE(RunError(*both, 5s).is(ErrorKind::Other));

  // A grandchild that keeps the pipe open does not hold the caller once the child has ended.
  auto daemonish = RunWithTimeout({"sh", "-c", "sleep 5 & echo parent"}, 20s);
  ASSERT_TRUE(daemonish.ok());
  EXPECT_FALSE(daemonish->timedOut);
  EXPECT_EQ(daemonish->output, "parent\n");

  EXPECT_FALSE(RunWithTimeout({"no-such-program-here"}, 1s).ok());
}

// The options the administration tools run with: no pipe at all, no limit, a drain after the end, a
// capped output, and SIGTERM before SIGKILL.
TEST(ProcessTest, RunWithTimeoutOptions) {
  RunOptions none;
  none.output = RunOutput::None;
  auto quiet = RunWithTimeout({"sh", "-c", "echo out; exit 3"}, none);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->output, "");
  EXPECT_EQ(quiet->status.str(), "exit status 3");
  EXPECT_FALSE(quiet->timedOut);

  RunOptions unlimited;  // no time-out at all
  unlimited.output = RunOutput::Stdout;
  auto slowish = RunWithTimeout({"sh", "-c", "sleep 0.3; echo done"}, unlimited);
  ASSERT_TRUE(slowish.ok());
  EXPECT_EQ(slowish->output, "done\n");
  EXPECT_TRUE(slowish->status.success());

  // What a backgrounded grandchild prints soon after the end is still read; its end ends the run.
  RunOptions drain;
  drain.drainAfterExit = 10s;
  const auto drainStart = std::chrono::steady_clock::now();
  auto late = RunWithTimeout({"sh", "-c", "echo early; (sleep 0.2; echo late) & exit 0"}, drain);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->output, "early\nlate\n");
  EXPECT_LT(std::chrono::steady_clock::now() - drainStart, 8s);

  RunOptions capped;
  capped.maxOutput = 10;
  auto big = RunWithTimeout({"head", "-c", "100000", "/dev/zero"}, capped);
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->status.success());  // the rest is read and dropped, so the writer never blocks
  EXPECT_GE(big->output.size(), 10u);
  EXPECT_LE(big->output.size(), 10u + 4096u);

  struct GraceCase {
    const char* script;
    std::string status;
  };
  const GraceCase graceCases[] = {
      {"trap 'exit 7' TERM; while :; do sleep 0.05; done", "exit status 7"},  // ends on the SIGTERM
      {"trap '' TERM; while :; do sleep 0.05; done", "signal: killed"},       // killed after the grace
  };
  for (const auto& c : graceCases) {
    RunOptions o;
    o.output = RunOutput::None;
    o.timeout = 200ms;
    o.termGrace = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = RunWithTimeout({"sh", "-c", c.script}, o);
    ASSERT_TRUE(r.ok()) << c.script;
    EXPECT_TRUE(r->timedOut) << c.script;
    EXPECT_EQ(r->status.str(), c.status) << c.script;
    EXPECT_EQ(RunError(*r, 200ms).message(), "timed out after 200ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.script;
  }
}

// The calling thread's voluntary context switches: every sleep in a blocking call counts one.
long voluntarySwitches() {
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// A run sleeps until the child writes or ends, never waking on a short period to look (the device test
// runs a 2 s recording before every file).
TEST(ProcessTest, RunWithTimeoutWaitsWithoutPolling) {
  const long before = voluntarySwitches();
  ASSERT_GE(before, 0);
  auto r = RunWithTimeout({"sleep", "1"}, 10s);
  const long wakeups = voluntarySwitches() - before;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->status.success());
  EXPECT_LT(wakeups, 15) << "a 1 s child woke the waiting thread " << wakeups << " times";
}

TEST(ProcessTest, NoDescriptorOutlivesItsProcess) {
  const int before = countOpenFds();
  for (int i = 0; i < 50; ++i) {
    auto p = mustSpawn({.argv = {"true"}, .out = Stdio::Pipe, .err = Stdio::Pipe});
    ASSERT_TRUE(p);
    p->Wait();
    ASSERT_TRUE(RunWithTimeout({"true"}, 5s).ok());
  }
  EXPECT_EQ(countOpenFds(), before);
}

// Gone or a zombie that nobody here reaps (its parent, this test's helper, has ended).
bool ended(pid_t pid) {
  const std::string state = procStatusField(pid, "State");
  return state.empty() || state[0] == 'Z';
}

bool endsWithin(pid_t pid, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Not a test of its own: the body of the helper program that ProcessEndsWithTheProgram runs (this
// binary again). From a thread that ends at once it spawns `sleep 300` with the death signal that
// the environment names, prints the sleeper's pid and then waits to be killed, or aborts.
TEST(ProcessHelper, SpawnThenEnd) {
  const char* mode = ::getenv(kHelperEnv);
  if (!mode) GTEST_SKIP() << "runs only as the helper of ProcessEndsWithTheProgram";
  const std::string m = mode;
  pid_t pid = -1;
  std::thread([&] {
    SpawnOptions o{.argv = {"sleep", "300"}};
    if (m == "term") o.deathSignal = SIGTERM;
    if (m == "none") o.deathSignal = 0;
    auto p = Process::Spawn(o);
    if (p.ok()) pid = (*p)->Pid();
  }).join();
  std::printf("sleeper=%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  if (m == "abort") std::abort();
  std::this_thread::sleep_for(300s);
}

TEST(ProcessTest, ChildEndsWithTheProgramHoweverItEnds) {
  struct Case {
    const char* mode;
    bool killHelper;  // else the helper aborts by itself
    bool childEnds;
  } cases[] = {
      {"kill", true, true},    // SIGKILL of the program: the default death signal (SIGKILL) follows
      {"abort", false, true},  // a crash
      {"term", true, true},    // the death signal capture programs take
      {"none", true, false},   // no death signal: the child stays (the way it was for everything)
  };
  for (const auto& c : cases) {
    auto run = runHelper("SpawnThenEnd", c.mode);
    auto& helper = run.proc;
    ASSERT_TRUE(helper);
    const std::string& out = run.out;
    const pid_t sleeper = run.child;
    ASSERT_GT(sleeper, 0) << c.mode << ": " << out;
    EXPECT_FALSE(ended(sleeper)) << c.mode << ": the child runs while the program does";
    if (c.killHelper) {
      EXPECT_FALSE(helper->Signal(SIGKILL));
    }
    EXPECT_FALSE(helper->Wait().success());
    if (c.childEnds) {
      EXPECT_TRUE(endsWithin(sleeper, 2s)) << c.mode;
      if (!ended(sleeper)) ::kill(sleeper, SIGKILL);
    } else {
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(ended(sleeper)) << c.mode;
      ::kill(sleeper, SIGKILL);
      EXPECT_TRUE(endsWithin(sleeper, 10s));
    }
  }
}

// Not a test of its own: the helper of CaptureProgramsCompleteTheirFileWhenTheProgramDies. It starts a
// stand-in for arecord, whose error output is a pipe read here: on SIGTERM the stand-in first reports
// the signal on that pipe (as arecord does, "Aborted by signal…"), then writes the file's end, a
// marker. The helper prints the stand-in's pid and waits to be killed.
TEST(ProcessHelper, CaptureThenEnd) {
  const char* mode = ::getenv(kHelperEnv);
  const char* mark = ::getenv(kMarkEnv);
  if (!mode || !mark) GTEST_SKIP() << "runs only as the helper of CaptureProgramsCompleteTheirFileWhenTheProgramDies";
  const std::string script = std::string("trap 'echo Aborted by signal >&2; echo complete > ") + mark +
                             "; exit 1' TERM; echo ready >&2; while :; do sleep 0.05; done";
  SpawnOptions o = CaptureSpawnOptions({"sh", "-c", script});
  if (std::string(mode) == "sigterm-only") o.ignoreSigpipe = false;
  o.err = Stdio::Pipe;
  static std::shared_ptr<Process> standIn;  // its pipe stays open until this program is killed
  std::thread([&] {
    auto p = Process::Spawn(o);
    if (p.ok()) standIn = *p;
  }).join();
  if (!standIn) std::abort();
  char b[16];
  (void)!::read(standIn->StderrFd(), b, sizeof b);  // "ready": the trap is set
  std::printf("sleeper=%d\n", static_cast<int>(standIn->Pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(300s);
}

// The appliance is killed while a capture program writes its file: the program gets SIGTERM, and its
// report of it on the dead error pipe fails instead of killing it, so it completes the file. With
// SIGPIPE at its default the same program dies on that write and the file is never completed.
TEST(ProcessTest, CaptureProgramsCompleteTheirFileWhenTheProgramDies) {
  char dir[] = "/tmp/process-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  struct Case {
    const char* mode;
    bool completes;
  } cases[] = {
      {"capture", true}, {"sigterm-only", false},  // the death signal alone, as the audio capture had it
  };
  for (const auto& c : cases) {
    const std::string mark = std::string(dir) + "/" + c.mode;
    auto run = runHelper("CaptureThenEnd", c.mode, mark);
    auto& helper = run.proc;
    ASSERT_TRUE(helper);
    const std::string& out = run.out;
    const pid_t standIn = run.child;
    ASSERT_GT(standIn, 0) << c.mode << ": " << out;
    // Its parent-death signal and its SIGPIPE disposition, as the kernel holds them.
    const uint64_t ignored = std::stoull(procStatusField(standIn, "SigIgn"), nullptr, 16);
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, c.completes ? 1u : 0u) << c.mode;

    EXPECT_FALSE(helper->Signal(SIGKILL));
    EXPECT_EQ(helper->Wait().str(), "signal: killed");
    EXPECT_TRUE(endsWithin(standIn, 5s)) << c.mode;
    if (!ended(standIn)) ::kill(standIn, SIGKILL);
    std::ifstream in(mark);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, c.completes ? "complete" : "") << c.mode;
    ::unlink(mark.c_str());
  }
  ::rmdir(dir);
}

constexpr const char* kStandInEnv = "SONARCH_PROCESS_TEST_STAND_IN";

volatile sig_atomic_t termsSeen = 0;

// Not a test of its own: a stand-in for a capture program, run by the helpers below. It counts every
// SIGTERM; after the first it reports it on its error output (a dead pipe by then, as for arecord),
// lets further signals arrive for a while and then completes its "file" with the count. Until then the
// file reads "running". It gives up after a minute, so a failed test leaves nothing behind.
TEST(ProcessHelper, TermCounter) {
  const char* mark = ::getenv(kStandInEnv);
  if (!mark) GTEST_SKIP() << "runs only as a capture stand-in";
  auto writeMark = [&](const std::string& text) {
    const std::string tmp = std::string(mark) + ".tmp";
    std::ofstream(tmp) << text << "\n";
    std::rename(tmp.c_str(), mark);
  };
  struct sigaction sa {};
  sa.sa_handler = [](int) { termsSeen = termsSeen + 1; };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  writeMark("running");
  (void)!::write(2, "ready\n", 6);
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (termsSeen == 0) {
    if (std::chrono::steady_clock::now() > giveUp) ::_exit(3);
    std::this_thread::sleep_for(5ms);
  }
  (void)!::write(2, "Aborted by signal Terminated...\n", 32);
  std::this_thread::sleep_for(700ms);
  writeMark("terms=" + std::to_string(termsSeen));
  ::_exit(1);
}

// Starts the stand-in as a capture program of this process, with its error output on a pipe read
// here, and returns once its handler is set.
// `before` runs on the spawning thread just before the spawn.
std::shared_ptr<Process> startStandIn(const std::string& mark, SpawnOptions o, std::function<void()> before = {}) {
  o.argv = {"/proc/self/exe", "--gtest_filter=ProcessHelper.TermCounter"};
  o.env = std::vector<std::string>{std::string(kStandInEnv) + "=" + mark, "PATH=" + std::string(::getenv("PATH")),
                                   "ASAN_OPTIONS=detect_leaks=0"};
  o.err = Stdio::Pipe;
  std::shared_ptr<Process> p;
  std::thread([&] {
    if (before) before();
    auto r = Process::Spawn(o);
    if (r.ok()) p = *r;
  }).join();
  if (!p) return nullptr;
  std::string got;
  char b[16];
  ssize_t n;
  while (got.find("ready\n") == std::string::npos && (n = ::read(p->StderrFd(), b, sizeof b)) > 0)
    got.append(b, static_cast<size_t>(n));
  return p;
}

// Not a test of its own: an appliance with many threads (they all wait here) that records through a
// capture stand-in, prints the stand-in's pid and waits to be killed.
TEST(ProcessHelper, ManyThreadsCapture) {
  const char* mode = ::getenv(kHelperEnv);
  const char* mark = ::getenv(kMarkEnv);
  if (!mode || !mark)
    GTEST_SKIP() << "runs only as the helper of ACaptureGetsOneSigtermWhenAProgramWithManyThreadsDies";
  static std::mutex m;
  static std::condition_variable cv;
  for (int i = 0; i < 100; ++i) {
    std::thread([] {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [] { return false; });
    }).detach();
  }
  SpawnOptions o = CaptureSpawnOptions({});
  if (std::string(mode) == "death-signal") o.endByGuard = false;  // the capture on its death signal alone
  static std::shared_ptr<Process> standIn = startStandIn(mark, o);
  if (!standIn) std::abort();
  std::printf("sleeper=%d\n", static_cast<int>(standIn->Pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(300s);
}

// Every child of `pid`, from each of its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(task + "/" + e->d_name + "/children");
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  ::closedir(d);
  return out;
}

std::string readMark(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// The kernel repeats a parent-death signal each time a dying program hands the child to another of its
// threads, so a capture on its death signal alone gets several SIGTERMs (enough to kill arecord before
// it fixes its file). Through the guard it gets exactly one, whether the program alone or its whole
// process group is killed, and neither the guard nor the capture is left running.
TEST(ProcessTest, ACaptureGetsOneSigtermWhenAProgramWithManyThreadsDies) {
  char dir[] = "/tmp/process-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  struct Case {
    const char* mode;
    bool killGroup;
  } cases[] = {
      {"guard", false},
      {"guard", true},
      {"death-signal", false},  // not asserted to be one: shows what the guard is for
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.mode) + (c.killGroup ? " (process group)" : "");
    const std::string mark = std::string(dir) + "/" + c.mode + (c.killGroup ? "-group" : "");
    auto run = runHelper("ManyThreadsCapture", c.mode, mark);
    auto& helper = run.proc;
    ASSERT_TRUE(helper);
    const std::string& out = run.out;
    const pid_t standIn = run.child;
    ASSERT_GT(standIn, 0) << name << ": " << out;
    EXPECT_EQ(readMark(mark), "running") << name;
    std::vector<pid_t> others;
    for (pid_t k : childrenOf(helper->Pid())) {
      if (k != standIn) others.push_back(k);
    }
    // The guard, in a session of its own; the capture has no death signal of its own then.
    EXPECT_EQ(others.size(), std::string(c.mode) == "guard" ? 1u : 0u) << name;
    for (pid_t g : others) EXPECT_EQ(::getsid(g), g) << name;

    if (c.killGroup) {
      ASSERT_EQ(::kill(-helper->Pid(), SIGKILL), 0);
    } else {
      ASSERT_FALSE(helper->Signal(SIGKILL));
    }
    EXPECT_EQ(helper->Wait().str(), "signal: killed") << name;
    EXPECT_TRUE(endsWithin(standIn, 10s)) << name;
    for (pid_t g : others) EXPECT_TRUE(endsWithin(g, 10s)) << name << ": the guard outlived its program";
    const std::string text = readMark(mark);
    if (std::string(c.mode) == "guard") {
      EXPECT_EQ(text, "terms=1") << name;
    } else {
      EXPECT_EQ(text.rfind("terms=", 0), 0u) << name << ": " << text;
      std::printf("[          ] on its death signal alone the capture saw %s\n", text.c_str());
    }
    if (!ended(standIn)) ::kill(standIn, SIGKILL);
    for (pid_t g : others) {
      if (!ended(g)) ::kill(g, SIGKILL);
    }
    ::unlink(mark.c_str());
  }
  ::rmdir(dir);
}

// Not a test of its own: the first process of a private pid namespace, for AReapedCaptureIsNotSignalled.
// It starts the appliance helper and stays, so that the guard and the helper's orphans live on.
TEST(ProcessHelper, NamespaceInit) {
  const char* mode = ::getenv(kHelperEnv);
  if (!mode || std::string(mode) != "namespace-init") GTEST_SKIP() << "runs only in a namespace of its own";
  ::setenv(kHelperEnv, "reuse", 1);
  SpawnOptions o{.argv = {"/proc/self/exe", "--gtest_filter=ProcessHelper.ReuseThenEnd"}, .out = Stdio::Inherit};
  if (!Process::Spawn(o).ok()) std::abort();
  std::this_thread::sleep_for(300s);
}

// Not a test of its own: a capture that ended and was reaped, then a plain child given the same pid
// (the namespace's next pid set by hand) and a second capture; prints the pids and kills itself.
TEST(ProcessHelper, ReuseThenEnd) {
  const char* mode = ::getenv(kHelperEnv);
  const char* mark = ::getenv(kMarkEnv);
  if (!mode || std::string(mode) != "reuse" || !mark) GTEST_SKIP() << "runs only in a namespace of its own";
  pid_t reaped = -1;
  std::thread([&] {
    auto r = Process::Spawn(CaptureSpawnOptions({"sleep", "300"}));
    if (!r.ok()) return;
    reaped = (*r)->Pid();
    ASSERT_FALSE((*r)->Signal(SIGKILL));
    (*r)->Wait();
  }).join();
  if (reaped < 2) std::abort();
  SpawnOptions plainOptions;
  plainOptions.deathSignal = 0;
  plainOptions.ignoreSigpipe = true;  // its report of a signal must not kill it before it counts
  // Thread ids come from the same numbers, so the next pid is set on the spawning thread.
  static auto plain = startStandIn(std::string(mark) + "-plain", plainOptions,
                                   [&] { std::ofstream("/proc/sys/kernel/ns_last_pid") << reaped - 1; });
  static auto capture = startStandIn(std::string(mark) + "-capture", CaptureSpawnOptions({}));
  if (!plain || !capture) std::abort();
  std::printf("reaped=%d plain=%d\n", static_cast<int>(reaped), static_cast<int>(plain->Pid()));
  std::fflush(stdout);
  ::kill(::getpid(), SIGKILL);
}

// A capture that was reaped is forgotten by the guard: another process that later gets its pid is not
// signalled when the program dies. Runs in a private pid namespace, whose next pid can be chosen.
TEST(ProcessTest, AReapedCaptureIsNotSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  char dir[] = "/tmp/process-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string mark = std::string(dir) + "/mark";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto ns = mustSpawn(
      {.argv = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--", self,
                "--gtest_filter=ProcessHelper.NamespaceInit"},
       .out = Stdio::Pipe,
       .env = std::vector<std::string>{std::string(kHelperEnv) + "=namespace-init", std::string(kMarkEnv) + "=" + mark,
                                       "PATH=" + std::string(::getenv("PATH")), "ASAN_OPTIONS=detect_leaks=0"}});
  ASSERT_TRUE(ns);
  std::string out;
  char b[64];
  ssize_t n;
  size_t at;
  while (((at = out.find("plain=")) == std::string::npos || out.find('\n', at) == std::string::npos) &&
         (n = ::read(ns->StdoutFd(), b, sizeof b)) > 0) {
    out.append(b, static_cast<size_t>(n));
  }
  int reaped = 0, plain = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("reaped="), "reaped=%d plain=%d", &reaped, &plain), 2) << out;
  EXPECT_EQ(plain, reaped) << "the namespace did not hand out the reaped pid again";
  // The guard has done its work once the second capture completed its file.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (readMark(mark + "-capture") != "terms=1" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readMark(mark + "-capture"), "terms=1");
  std::this_thread::sleep_for(1500ms);  // longer than a signalled stand-in takes to write its count
  EXPECT_EQ(readMark(mark + "-plain"), "running");
  ASSERT_FALSE(ns->Signal(SIGKILL));  // its namespace, and everything left in it, goes with it
  ns->Wait();
  for (const char* f : {"-plain", "-capture"}) ::unlink((mark + f).c_str());
  ::rmdir(dir);
}

TEST(ProcessTest, ChildOutlivesTheThreadThatSpawnedIt) {
  // The death signal follows the thread that made the child; request threads end all the time.
  std::shared_ptr<Process> p;
  std::thread([&] { p = mustSpawn({.argv = {"sleep", "30"}}); }).join();
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p->TryWait().has_value());
  EXPECT_EQ(procStatusField(p->Pid(), "Name"), "sleep");
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait().str(), "signal: terminated");
}

TEST(ProcessTest, FailedExecAndChdirAreSpawnErrors) {
  char dir[] = "/tmp/process-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string junk = std::string(dir) + "/junk";
  {
    std::ofstream(junk) << "\x7f"
                           "ELF not really";
  }
  ::chmod(junk.c_str(), 0755);
  auto r = Process::Spawn({.argv = {junk}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: \"" + junk + "\": Exec format error");
  r = Process::Spawn({.argv = {"true"}, .cwd = std::string(dir) + "/missing"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: \"true\": chdir " + std::string(dir) + "/missing: No such file or directory");
  ::unlink(junk.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace sonarch::base
