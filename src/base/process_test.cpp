#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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
  EXPECT_FALSE(Process::Spawn({.argv = {}}).ok());
  EXPECT_FALSE(LookPath("no-such-program-here").ok());
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->back(), 'h');
}

TEST(ProcessTest, ChildStartsWithCleanSignalsStdinAndDescriptors) {
  // This program blocks the shutdown signals and ignores SIGPIPE; none of that may reach a child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, oldPipe {};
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

  // A grandchild that keeps the pipe open does not hold the caller once the child has ended.
  auto daemonish = RunWithTimeout({"sh", "-c", "sleep 5 & echo parent"}, 20s);
  ASSERT_TRUE(daemonish.ok());
  EXPECT_FALSE(daemonish->timedOut);
  EXPECT_EQ(daemonish->output, "parent\n");

  EXPECT_FALSE(RunWithTimeout({"no-such-program-here"}, 1s).ok());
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

}  // namespace
}  // namespace sonarch::base
