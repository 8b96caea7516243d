#pragma once
// What the engine's tests share: a private working directory (store, event log, recordings), the
// doubles first on PATH, a PulseAudio daemon of the test's own with a paced capture source as
// arecord's "default", short injected timings, and a capture of the process log.

#include <chrono>
#include <string>
#include <vector>

namespace sonarch::recorder::testing {

// The test's working directory (absolute).
const std::string& WorkDir();

// Process-log capture.
void ClearLog();
std::vector<std::string> LogLines();
int CountLog(const std::string& part);
bool WaitForLog(const std::string& part, int count = 1, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Waits until `cond` holds (polling), at most `deadline`.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds deadline = std::chrono::seconds(20));

bool ProcessAlive(int pid);
int CountOpenFds();
int CountThreads();

}  // namespace sonarch::recorder::testing

#include <thread>

namespace sonarch::recorder::testing {
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
}  // namespace sonarch::recorder::testing
