#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonarch::base {
namespace {

using namespace std::chrono_literals;

// A flag that can be waited for with a generous deadline.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void hit() {
    std::lock_guard<std::mutex> lk(mu);
    ++count;
    cv.notify_all();
  }
  bool waitFor(int n, std::chrono::milliseconds d = 10s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, d, [&] { return count >= n; });
  }
  int get() {
    std::lock_guard<std::mutex> lk(mu);
    return count;
  }
};

TEST(TimerTest, FiresOnceAndStopPreventsIt) {
  Latch fired, stopped;
  auto t = AfterFunc(20ms, [&] { fired.hit(); });
  const auto armed = std::chrono::steady_clock::now();
  auto s = AfterFunc(200ms, [&] { stopped.hit(); });
  const bool wasPending = s->Stop();
  // Only a machine too loaded to get from one line to the next within 200 ms sees it fire first.
  if (std::chrono::steady_clock::now() - armed < 200ms) {
    EXPECT_TRUE(wasPending);
  }
  EXPECT_FALSE(s->Stop());
  ASSERT_TRUE(fired.waitFor(1));
  EXPECT_FALSE(t->Stop()) << "already fired";
  // A later timer having fired shows that the stopped one's time is long past.
  Latch later;
  AfterFunc(300ms, [&] { later.hit(); });
  ASSERT_TRUE(later.waitFor(1));
  EXPECT_EQ(fired.get(), 1);
  // True from Stop means the routine never runs; false means it had fired already.
  if (!wasPending) {
    EXPECT_TRUE(stopped.waitFor(1));
  }
  EXPECT_EQ(stopped.get(), wasPending ? 0 : 1);
}

TEST(TimerTest, ZeroAndNegativeFireAtOnce) {
  Latch l;
  AfterFunc(0ms, [&] { l.hit(); });
  AfterFunc(-5ms, [&] { l.hit(); });
  EXPECT_TRUE(l.waitFor(2));
}

TEST(TimerTest, RoutineMayStopItsOwnTimer) {
  Latch done;
  std::shared_ptr<Timer> t;
  std::mutex tm;
  std::atomic<bool> result{true};
  {
    std::lock_guard<std::mutex> lk(tm);
    t = AfterFunc(10ms, [&] {
      std::shared_ptr<Timer> self;
      {
        std::lock_guard<std::mutex> lk2(tm);
        self = t;
      }
      result = self->Stop();
      done.hit();
    });
  }
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_FALSE(result.load());
}

TEST(TimerTest, StopDoesNotWaitForARunningRoutine) {
  // The routine needs a lock that the canceller holds while it stops the timer.
  std::mutex channelLock;
  Latch started, finished;
  std::unique_lock<std::mutex> held(channelLock, std::defer_lock);
  auto t = AfterFunc(10ms, [&] {
    started.hit();
    std::lock_guard<std::mutex> lk(channelLock);
    finished.hit();
  });
  held.lock();
  // Wait until the routine runs (it then blocks on channelLock).
  ASSERT_TRUE(started.waitFor(1));
  EXPECT_FALSE(t->Stop());  // returns at once although the routine is blocked on our lock
  held.unlock();
  EXPECT_TRUE(finished.waitFor(1));
}

TEST(TimerTest, SlowRoutineDoesNotHoldOtherTimers) {
  Latch release, slowDone;
  AfterFunc(0ms, [&] {
    release.waitFor(1);  // blocks until the second timer has fired
    slowDone.hit();
  });
  AfterFunc(50ms, [&] { release.hit(); });
  EXPECT_TRUE(slowDone.waitFor(1));
}

TEST(TimerTest, ResetReArms) {
  Latch l;
  auto t = AfterFunc(10s, [&] { l.hit(); });
  EXPECT_TRUE(t->Reset(10ms));
  ASSERT_TRUE(l.waitFor(1));
  EXPECT_FALSE(t->Reset(10ms)) << "fired timers are not pending";
  ASSERT_TRUE(l.waitFor(2));
  EXPECT_FALSE(t->Stop());
}

TEST(TimerTest, ManyTimersEachFireOnce) {
  Latch l;
  std::vector<std::shared_ptr<Timer>> ts;
  for (int i = 0; i < 200; ++i) ts.push_back(AfterFunc(std::chrono::milliseconds(i % 20), [&] { l.hit(); }));
  int stoppedCount = 0;
  for (int i = 0; i < 200; i += 2) stoppedCount += ts[i]->Stop() ? 1 : 0;
  ASSERT_TRUE(l.waitFor(200 - stoppedCount));
  Latch after;
  AfterFunc(100ms, [&] { after.hit(); });
  ASSERT_TRUE(after.waitFor(1));
  EXPECT_EQ(l.get(), 200 - stoppedCount);
}

TEST(TimerTest, AManualClockFiresOnlyWhatItsAdvanceMakesDue) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lk(mu);
    order.emplace_back(what);
  };
  auto got = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return order;
  };
  std::shared_ptr<Timer> rearmed;
  {
    ManualTimerClock clock;
    auto late = AfterFunc(3000ms, [&] { note("late"); });
    auto early = AfterFunc(1000ms, [&] {
      note("early");
      // Armed from a routine: due 500 ms after the early one, inside the same advance.
      rearmed = AfterFunc(500ms, [&] { note("chained"); });
    });
    auto stopped = AfterFunc(1200ms, [&] { note("stopped"); });
    auto moved = AfterFunc(100ms, [&] { note("moved"); });
    EXPECT_TRUE(moved->Reset(2500ms));
    EXPECT_TRUE(stopped->Stop());
    std::this_thread::sleep_for(150ms);  // real time passing fires nothing
    EXPECT_TRUE(got().empty());
    clock.Advance(999ms);
    EXPECT_TRUE(got().empty());
    clock.Advance(1ms);
    EXPECT_EQ(got(), (std::vector<std::string>{"early"}));
    clock.Advance(1600ms);
    EXPECT_EQ(got(), (std::vector<std::string>{"early", "chained", "moved"}));
    EXPECT_FALSE(early->Stop()) << "fired already";
    EXPECT_TRUE(late->Stop());
    clock.Advance(10000ms);
    EXPECT_EQ(got().size(), 3u);
    // What is pending when the clock goes keeps the delay it has left, now in real time.
    AfterFunc(50ms, [&] { note("after"); });
  }
  for (int i = 0; i < 200 && got().size() < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got().back(), "after");
}

}  // namespace
}  // namespace sonarch::base
