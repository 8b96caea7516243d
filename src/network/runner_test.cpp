/*
 * Runs real tools through runTool and checks what comes back: the captured output, the kind and
 * text of a failure, and how long a run may take. The timing cases cover a background child that
 * keeps the pipe open, a time limit passed on by sudo, and a tool that ignores SIGTERM. They need
 * a shell, and the sudo case skips itself where sudo cannot run without a password.
 */
#include "network/runner.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/scoped_timings.h"
#include "optimization/timings.h"

namespace sonarch::network {
namespace {

using namespace std::chrono_literals;

// Whether any process has exactly this command line (arguments joined by blanks).
bool processRunning(const std::string& cmdline) {
  DIR* d = ::opendir("/proc");
  bool found = false;
  while (auto* e = ::readdir(d)) {
    // Entries of /proc that are no process have no readable cmdline; they give an empty string,
    // which matches nothing searched for here.
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    for (auto& c : s)
      if (c == '\0') c = ' ';
    // The kernel ends each argument with a NUL, so the last one leaves a trailing blank after the
    // replacement.
    if (!s.empty() && s.back() == ' ') s.pop_back();
    if (s == cmdline) found = true;
  }
  ::closedir(d);
  return found;
}

TEST(Runner, OutputAndFailures) {
  auto ok = runTool({"sh", "-c", "echo out; echo err >&2"}, Capture::Stdout);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "out\n");
  // A failure keeps what the tool printed beside the reason.
  auto both = runTool({"sh", "-c", "echo out; echo err >&2; exit 3"}, Capture::Combined);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(), "exit status 3");
  EXPECT_EQ(both.error().output(), "out\nerr\n");
  auto quiet = runTool({"sh", "-c", "echo out; exit 1"}, Capture::None);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().output(), "");
  auto missing = runTool({"no-such-tool-xyz"}, Capture::None);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound));
}

TEST(Runner, BackgroundedGrandchildDoesNotHoldTheRun) {
  auto start = std::chrono::steady_clock::now();
  auto r = runTool({"sh", "-c", "echo started; sleep 5 & exit 0"}, Capture::Combined);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "started\n");
  // Under the 5 s of the background sleep, so waiting for the pipe to close would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// Through the real sudo: SIGTERM reaches the tool behind it, so nothing is left running.
TEST(Runner, TimeLimitThroughRealSudoEndsTheTool) {
  if (access("/usr/bin/sudo", X_OK) != 0) GTEST_SKIP() << "no sudo";
  if (!runTool({"/usr/bin/sudo", "-n", "true"}, Capture::None)) GTEST_SKIP() << "sudo refuses here";
  // The odd duration makes the command line unlikely to belong to another process. The sudo
  // process does not match either, since its own line starts with /usr/bin/sudo.
  const std::string marker = "sleep 31.4159";
  auto r = runTool({"/usr/bin/sudo", "-n", "sleep", "31.4159"}, Capture::Stdout, 500ms);
  EXPECT_EQ(r.error().message(), "timed out after 500ms");
  EXPECT_TRUE(r.error().is(base::ErrorKind::TimedOut));
  // Polls for up to 5 s (50 times 100 ms), because the tool may end slightly after runTool
  // returns.
  for (int i = 0; i < 50 && processRunning(marker); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(processRunning(marker));
}

TEST(Runner, ToolIgnoringTermIsKilledAfterTheGrace) {
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.toolKillGrace = 300ms; });
  auto start = std::chrono::steady_clock::now();
  // The shell ignores SIGTERM and its loop never ends, so only the SIGKILL stops it, about 200 +
  // 300 = 500 ms after the start.
  auto r = runTool({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, Capture::None, 200ms);
  EXPECT_EQ(r.error().message(), "timed out after 200ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace sonarch::network
