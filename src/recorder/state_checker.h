#pragma once
// The state checker: every stateCheckInterval it makes each channel follow its stored desired state.

#include <chrono>
#include <memory>
#include <shared_mutex>

namespace sonarch::recorder {

class StateChecker {
 public:
  void Start();
  // Ends the loop; returns after a pass that was under way has finished.
  void Stop();
  // The interval in whole seconds.
  int GetCheckInterval();
  // One reconciliation pass (the loop runs it; tests call it directly).
  void checkStates();
  // Tests: the interval of loops started from now on.
  void SetCheckIntervalForTest(std::chrono::milliseconds interval);

 private:
  friend StateChecker* GetStateChecker();
  StateChecker() = default;
  struct RunSignals;
  void run(std::shared_ptr<RunSignals> stop, std::chrono::milliseconds interval);

  std::shared_mutex mu_;
  bool running_ = false;
  std::shared_ptr<RunSignals> stop_;
  std::chrono::milliseconds checkInterval_{0};
};

StateChecker* GetStateChecker();

}  // namespace sonarch::recorder
