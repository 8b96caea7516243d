#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/thread.h"

namespace sonarch::base {

namespace {

using SteadyClock = std::chrono::steady_clock;

class Service;

class TimerImpl : public Timer, public std::enable_shared_from_this<TimerImpl> {
 public:
  TimerImpl(Service* s, std::function<void()> fn) : svc_(s), fn_(std::move(fn)) {}
  bool Stop() override;
  bool Reset(std::chrono::milliseconds d) override;

  Service* svc_;
  std::function<void()> fn_;
  // Guarded by the service's lock.
  bool pending = false;
  std::multimap<SteadyClock::time_point, std::shared_ptr<TimerImpl>>::iterator pos;
};

class Service {
 public:
  Service() {
    if (!SpawnDetached([this] { loop(); })) Logf("Cannot start a background task");
  }

  void setManual(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    const auto now = SteadyClock::now();
    if (!on && manualNow_) {
      // What is still pending keeps the delay it has left on the manual clock.
      auto pending = std::move(queue_);
      queue_.clear();
      for (auto& [when, t] : pending) t->pos = queue_.emplace(now + (when - *manualNow_), t);
    }
    manualNow_ = on ? std::optional(now) : std::nullopt;
    cv_.notify_one();
  }

  // Runs what falls due up to `d` past the manual now, one routine at a time.
  void advance(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    const auto until = *manualNow_ + std::max(d, std::chrono::milliseconds(0));
    while (!queue_.empty() && queue_.begin()->first <= until) {
      manualNow_ = std::max(*manualNow_, queue_.begin()->first);
      std::function<void()> fn = popFirstLocked();
      lk.unlock();
      runAndWait(fn);
      lk.lock();
    }
    manualNow_ = until;
  }

  void arm(const std::shared_ptr<TimerImpl>& t, std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    armLocked(t, d);
  }

  bool stop(TimerImpl* t) {
    std::lock_guard<std::mutex> lk(mu_);
    return disarmLocked(t);
  }

  bool reset(const std::shared_ptr<TimerImpl>& t, std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    const bool was = disarmLocked(t.get());
    armLocked(t, d);
    return was;
  }

 private:
  void armLocked(const std::shared_ptr<TimerImpl>& t, std::chrono::milliseconds d) {
    const auto when = nowLocked() + std::max(d, std::chrono::milliseconds(0));
    t->pos = queue_.emplace(when, t);
    t->pending = true;
    if (t->pos == queue_.begin()) cv_.notify_one();
  }

  bool disarmLocked(TimerImpl* t) {
    if (!t->pending) return false;
    queue_.erase(t->pos);
    t->pending = false;
    return true;
  }

  SteadyClock::time_point nowLocked() const { return manualNow_ ? *manualNow_ : SteadyClock::now(); }

  std::function<void()> popFirstLocked() {
    std::shared_ptr<TimerImpl> t = queue_.begin()->second;
    queue_.erase(queue_.begin());
    t->pending = false;
    return t->fn_;
  }

  static void runAndWait(const std::function<void()>& fn) {
    try {
      std::thread(fn).join();
    } catch (const std::system_error&) {
      fn();
    }
  }

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      // Under a manual clock only Advance fires.
      if (queue_.empty() || manualNow_) {
        cv_.wait(lk);
        continue;
      }
      const auto when = queue_.begin()->first;
      if (SteadyClock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::function<void()> fn = popFirstLocked();
      lk.unlock();
      // No thread to be had: run it here rather than lose it.
      if (!SpawnDetached(fn)) fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, std::shared_ptr<TimerImpl>> queue_;
  std::optional<SteadyClock::time_point> manualNow_;  // set while a ManualTimerClock lives
};

Service& service() {
  static Service* s = new Service();  // never destroyed: timers may fire until the process ends
  return *s;
}

bool TimerImpl::Stop() { return svc_->stop(this); }
bool TimerImpl::Reset(std::chrono::milliseconds d) { return svc_->reset(shared_from_this(), d); }

}  // namespace

std::shared_ptr<Timer> AfterFunc(std::chrono::milliseconds d, std::function<void()> fn) {
  Service& s = service();
  auto t = std::make_shared<TimerImpl>(&s, std::move(fn));
  s.arm(t, d);
  return t;
}

ManualTimerClock::ManualTimerClock() { service().setManual(true); }
ManualTimerClock::~ManualTimerClock() { service().setManual(false); }
void ManualTimerClock::Advance(std::chrono::milliseconds d) { service().advance(d); }

}  // namespace sonarch::base
