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

// For tests: while one lives, the service reads this clock instead of the steady clock, so a timer
// fires only when Advance moves the clock to its time, not when real time passes. One at a time.
class ManualTimerClock {
 public:
  ManualTimerClock();   // starts at the steady clock's now
  ~ManualTimerClock();  // back to the steady clock; what is pending keeps the delay it has left
  ManualTimerClock(const ManualTimerClock&) = delete;
  ManualTimerClock& operator=(const ManualTimerClock&) = delete;
  // Moves the clock on by `d`, running each routine that falls due in the order of their times (each
  // on a thread of its own, as the service runs them), and returns once they have ended. A routine
  // may arm timers of its own; those that fall due within `d` run too.
  void Advance(std::chrono::milliseconds d);
};

}  // namespace sonarch::base
