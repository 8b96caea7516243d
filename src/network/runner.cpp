#include "network/runner.h"

#include "optimization/timings.h"

namespace sonarch::network {

namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxOutput = 1 << 20;  // tool listings are small; more is dropped
// A tool that went to the background may leave a grandchild holding the pipe: after the tool itself
// ended, read only what arrives this soon.
constexpr milliseconds kDrainAfterExit{200};

}  // namespace

std::vector<std::string> sudo(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "sudo");
  return argv;
}

bool commandExists(const std::string& name) { return base::LookPath(name).ok(); }

base::Result<std::string> runTool(const std::vector<std::string>& argv, Capture capture, milliseconds limit) {
  base::RunOptions o;
  if (limit.count() > 0) o.timeout = limit;
  o.output = capture;
  o.maxOutput = kMaxOutput;
  o.drainAfterExit = kDrainAfterExit;
  o.termGrace = optimization::GetTimings().toolKillGrace;
  auto run = base::RunWithTimeout(argv, o);
  if (!run) return run.error();
  if (base::Error e = base::RunError(*run, limit)) return std::move(e).withOutput(std::move(run->output));
  return std::move(run->output);
}

}  // namespace sonarch::network
