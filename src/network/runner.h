#pragma once
// How the administration code runs system tools: an argument list through base's run-with-time-out,
// "sudo" in front for changes. A run with a time limit gets SIGTERM when it passes (sudo relays it to
// the tool; a SIGKILL to sudo would leave the tool running), then SIGKILL after the grace of the timings
// table.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace sonarch::network {

using Capture = base::RunOutput;

// Runs the tool to its end; a zero limit waits as long as the tool runs. The value is what the tool
// printed (as `capture` says); the error is the start failure, "exit status N", "signal: ..." or
// "timed out after 30s", with what the tool printed until then as its output().
base::Result<std::string> runTool(const std::vector<std::string>& argv, Capture capture,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// The same argument list behind "sudo".
std::vector<std::string> sudo(std::vector<std::string> argv);

// Whether an executable of that name is on PATH.
bool commandExists(const std::string& name);

}  // namespace sonarch::network
