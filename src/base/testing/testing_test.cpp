#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_timings.h"

namespace sonarch::base::testing {
namespace {

using namespace std::chrono_literals;

TEST(LogCaptureTest, CollectsLinesAndMessagesUntilDestroyed) {
  {
    LogCapture log;
    LogLine("first line");
    Logf("second {}", 2);
    std::thread([] { LogLine("from a thread"); }).join();
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0].size(), std::string("YYYY/MM/DD HH:MM:SS first line\n").size());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"first line", "second 2", "from a thread"}));
    EXPECT_EQ(log.count("second 2"), 1);
    EXPECT_EQ(log.count("second"), 0);
    EXPECT_EQ(log.countContaining("o"), 2);  // "second 2", "from a thread"
    EXPECT_TRUE(log.has("thread"));
    log.clear();
    EXPECT_TRUE(log.lines().empty());
  }
  LogCapture next;  // a new capture starts empty and the old one no longer collected
  EXPECT_TRUE(next.lines().empty());
}

TEST(LogCaptureTest, HookSeesEachMessage) {
  LogCapture log;
  std::vector<std::string> seen;
  log.setHook([&](const std::string& m) { seen.push_back(m); });
  LogLine("hooked");
  log.setHook(nullptr);
  LogLine("not hooked");
  EXPECT_EQ(seen, std::vector<std::string>{"hooked"});
  EXPECT_EQ(log.messages().size(), 2u);
}

bool g_reached = false;

void overrideThenFail() {
  ScopedTimings t([](optimization::Timings& x) { x.stopGrace = 1ms; });
  ASSERT_EQ(optimization::GetTimings().stopGrace, 1ms);
  ASSERT_TRUE(false) << "an early return";
  g_reached = true;
}

TEST(ScopedTimingsTest, RestoresTheTableAlsoWhenAnAssertReturnsEarly) {
  const auto before = optimization::GetTimings().stopGrace;
  ASSERT_NE(before, 1ms);
  EXPECT_FATAL_FAILURE(overrideThenFail(), "an early return");
  EXPECT_FALSE(g_reached);
  EXPECT_EQ(optimization::GetTimings().stopGrace, before);
}

TEST(ScopedTimingsTest, RestoreIsAtOnceAndOnlyOnce) {
  const auto before = optimization::GetTimings().stopGrace;
  ScopedTimings t([](optimization::Timings& x) { x.stopGrace = 7ms; });
  EXPECT_EQ(optimization::GetTimings().stopGrace, 7ms);
  t.restore();
  EXPECT_EQ(optimization::GetTimings().stopGrace, before);
  optimization::SetTimingsForTest([&] {
    auto x = optimization::GetTimings();
    x.stopGrace = 9ms;
    return x;
  }());
  t.restore();  // a second restore leaves a later change alone
  EXPECT_EQ(optimization::GetTimings().stopGrace, 9ms);
  optimization::SetTimingsForTest([&] {
    auto x = optimization::GetTimings();
    x.stopGrace = before;
    return x;
  }());
}

}  // namespace
}  // namespace sonarch::base::testing
