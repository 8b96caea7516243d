#pragma once
// Detached threads with small stacks, and the signal that ends a detached task's waits.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace sonarch::base {

// Starts `fn` on a detached thread; false when no thread could be made (the caller reports it in
// its own words). Never throws for want of a thread.
bool SpawnDetached(std::function<void()> fn);

// Ends the waits of one run of a task. WaitUntil returns at once when the signal fires.
class StopSignal {
 public:
  void Fire();
  bool Fired();
  // Waits until the signal fires.
  void Wait();
  // Waits until `deadline`; true when the signal fired (before or during the wait).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace sonarch::base
