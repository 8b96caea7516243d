#include "recorder/testing/engine_env.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "base/process.h"
#include "base/testing/log_capture.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/timings.h"

namespace sonarch::recorder::testing {

namespace {

using namespace std::chrono_literals;

base::testing::LogCapture* g_log = nullptr;  // for the whole run, never destroyed

int countDir(const char* path) {
  int n = 0;
  DIR* d = ::opendir(path);
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The environment children inherit; set up before the first test, while no thread of ours exists.
struct ProcessSetup {
  std::string work;
  void init() {
    char t[] = "/tmp/sonarch-engine-test-XXXXXX";
    work = ::mkdtemp(t);
    if (::chdir(work.c_str()) != 0) std::abort();
    const std::string path = std::string(SONARCH_FAKES_DIR) + ":" + ::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    const std::string runtime = work + "/pulse-runtime";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string tmp = work + "/tmp";
    ::mkdir(tmp.c_str(), 0700);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
};
ProcessSetup& setup() {
  static ProcessSetup* s = new ProcessSetup();
  return *s;
}

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setup().init();
    g_log = new base::testing::LogCapture();
    auto t = optimization::GetTimings();
    t.restoreDelay = 100ms;
    t.scheduleStartDelay = 100ms;
    t.schedulePreArmPause = 0ms;
    t.channelLoadPause = 0ms;
    t.saveStatePause = 0ms;
    t.stopGrace = 3000ms;
    t.autoRestartDelay = 200ms;
    t.stateCheckInterval = 3600000ms;  // tests run passes themselves
    t.deviceTestTimeout = 8000ms;      // two seconds of capture; slower while PulseAudio serves another stream
    optimization::SetTimingsForTest(t);
    logger::Init("logs.json");
    database::GetDB();
    startPulse();
  }

  void TearDown() override {
    std::ifstream in(std::string(::getenv("XDG_RUNTIME_DIR")) + "/pulse/pid");
    int pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
    if (::getenv("SONARCH_KEEP_TEST_DIR") == nullptr) {
      EXPECT_TRUE(base::RunWithTimeout({"rm", "-rf", WorkDir()}, 60s).ok());
    }
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    auto r = base::RunWithTimeout(argv, 20s);
    ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.error().message();
    ASSERT_TRUE(r->status.success()) << argv[0] << " " << argv.back() << ": " << r->status.str() << " " << r->output;
  }

  // The recipe of the test notes: a null sink and a sine source made the default source, so arecord's
  // "default" records in real time (after a burst of about a second that the source renders ahead at
  // every stream start; sample counts therefore run ahead of the clock by that much).
  static void startPulse() {
    run({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n", "--load=module-null-sink sink_name=nullsink",
         "--load=module-native-protocol-unix"});
    run({"pactl", "load-module", "module-sine-source", "source_name=sine", "rate=8000"});
    run({"pactl", "set-default-source", "sine"});
    // The first stream wakes the sink up, which takes a while; do it here, not in a timed test.
    run({"arecord", "-q", "-D", "default", "-d", "1", "-t", "wav", WorkDir() + "/tmp/warmup.wav"});
  }
};

const bool g_registered = [] {
  ::testing::AddGlobalTestEnvironment(new EngineEnvironment());
  return true;
}();

}  // namespace

const std::string& WorkDir() { return setup().work; }

void ClearLog() { g_log->clear(); }

std::vector<std::string> LogLines() { return g_log->lines(); }

int CountLog(const std::string& part) { return g_log->countContaining(part); }

bool WaitForLog(const std::string& part, int count, std::chrono::milliseconds deadline) {
  return Eventually([&] { return CountLog(part) >= count; }, deadline);
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

int CountOpenFds() { return countDir("/proc/self/fd") - 1; }
int CountThreads() { return countDir("/proc/self/task"); }

}  // namespace sonarch::recorder::testing
