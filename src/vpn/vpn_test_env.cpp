#include "vpn/vpn_test_env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/timings.h"

namespace sonarch::vpn::testing {

namespace {

using namespace std::chrono_literals;

std::string* g_work = new std::string();
base::testing::LogCapture* g_log = nullptr;  // for the whole run, never destroyed

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    char t[] = "/tmp/sonarch-vpn-test-XXXXXX";
    *g_work = ::mkdtemp(t);
    if (::chdir(g_work->c_str()) != 0) std::abort();
    const std::string tmp = *g_work + "/tmp";
    ::mkdir(tmp.c_str(), 0700);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    g_log = new base::testing::LogCapture();
    auto timings = optimization::GetTimings();
    timings.vpnStartPause = 0ms;
    timings.vpnRestartPause = 100ms;
    timings.openvpnFirstCheckDelay = 3600s;
    timings.openvpnPollInterval = 3600s;
    timings.openvpnHealthInterval = 3600s;
    timings.openvpnReconnectDelay = 100ms;
    timings.openvpnReconnectPause = 100ms;
    timings.openvpnRestoreDelay = 1500ms;
    timings.wireguardMonitorInterval = 3600s;
    timings.wireguardReconnectDelay = 400ms;
    timings.wireguardReconnectPause = 100ms;
    timings.wireguardRestoreDelay = 300ms;
    timings.vpnFailoverInterval = 50ms;
    timings.vpnSwitchPause = 1500ms;  // long enough to stop a switch in its pause on a loaded machine
    optimization::SetTimingsForTest(timings);
    logger::Init("logs.json");
    database::GetDB();
  }
  void TearDown() override {
    if (::getenv("SONARCH_KEEP_TEST_DIR") == nullptr) {
      EXPECT_TRUE(base::RunWithTimeout({"rm", "-rf", *g_work}, 60s).ok());
    }
  }
};

// The initializer runs before main because googletest wants environments added before
// RUN_ALL_TESTS. Googletest then owns and deletes the Env.
const bool g_registered = [] {
  ::testing::AddGlobalTestEnvironment(new Env());
  return true;
}();

}  // namespace

const std::string& WorkDir() { return *g_work; }

std::vector<std::string> LogLines() { return g_log->messages(); }

void ClearLog() { g_log->clear(); }

bool LogHas(const std::string& part) { return g_log->has(part); }

std::vector<std::string> EventMessages(const std::string& category) {
  std::vector<std::string> out;
  auto logs = logger::GetLogs(100000);  // newest first
  // Walked backwards, so tests get the events in the order they happened.
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
    if (it->Category == category) out.push_back(it->Message);
  }
  return out;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep, and
  // a limit of zero still tests it once.
  return pred();
}

void FakeTools::on(const std::string& prefix, int status, const std::string& output) {
  std::lock_guard<std::mutex> lk(mu_);
  rules_.insert(rules_.begin(), Rule{prefix, status, output});  // the newest rule wins
}

// The returned function points back to this object, which must outlive it. Without a matching rule
// a run exits with 0 and no output.
ToolRunner FakeTools::runner() {
  return [this](const std::vector<std::string>& argv, bool) -> base::Result<base::RunResult> {
    std::string joined;
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(joined);
    base::RunResult r;
    r.status.exited = true;
    r.status.code = 0;
    for (const Rule& rule : rules_) {
      // The match is on text, not on whole arguments: a rule for "ip addr" also answers "ip
      // address show".
      if (joined.rfind(rule.prefix, 0) == 0) {
        r.status.code = rule.status;
        r.output = rule.output;
        break;
      }
    }
    return r;
  };
}

std::vector<std::string> FakeTools::calls() {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}

int FakeTools::count(const std::string& prefix) {
  int n = 0;
  for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
  return n;
}

// Forgets the recorded calls but keeps the rules.
void FakeTools::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  calls_.clear();
}

void KeepAlive(std::shared_ptr<void> object) {
  static std::mutex mu;
  // The vector is never destroyed, so what it holds stays reachable even during exit.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard<std::mutex> lk(mu);
  kept->push_back(std::move(object));
}

// A file that cannot be opened reads as an empty string, so it looks the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace sonarch::vpn::testing
