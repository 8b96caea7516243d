#pragma once
// One-shot timers on one small service thread. When a timer fires, its routine runs in a thread of its
// own, so a slow routine (a stop sequence, an upload) never delays another timer. Stop and Reset never
// wait for a routine that is already running: a routine may stop its own timer, and a canceller may
// hold locks that the routine is about to take.

#include <chrono>
#include <functional>
#include <memory>

namespace sonarch::base {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the routine from running. True when the timer was still pending (the routine will not
  // run); false when it had already fired or been stopped.
  virtual bool Stop() = 0;
  // Arms the timer again to fire after `d` from now. True when it was still pending.
  virtual bool Reset(std::chrono::milliseconds d) = 0;
};

// Runs `fn` once, `d` from now (at once for zero or negative d), unless the timer is stopped first.
std::shared_ptr<Timer> AfterFunc(std::chrono::milliseconds d, std::function<void()> fn);

}  // namespace sonarch::base
