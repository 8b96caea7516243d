#include "server/rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace sonarch::server {
namespace {

using namespace std::chrono;

// A clock that only moves when the reader sleeps (or the test advances it).
struct FakeClock {
  steady_clock::time_point t{seconds(1000)};
  std::vector<nanoseconds> sleeps;
  ReaderClock clock() {
    return ReaderClock{[this] { return t; },
                       [this](nanoseconds d) {
                         sleeps.push_back(d);
                         t += d;
                       }};
  }
};

// An endless source of zeros; `perRead` nanoseconds pass on the fake clock per read.
struct ZeroSource : ByteSource {
  FakeClock* clock = nullptr;
  nanoseconds perRead{0};
  size_t left = SIZE_MAX;
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    if (left == 0) {
      r.eof = true;
      return r;
    }
    r.n = std::min(len, left);
    left -= r.n;
    std::fill(buf, buf + r.n, 0);
    if (clock) clock->t += perRead;
    return r;
  }
};

constexpr int64_t kBudget = 10485760;

// A budget of 0 turns limiting off, so even 16 MiB comes through in one read.
TEST(RateLimiterTest, NoBudgetReadsWholeBufferWithoutSleeping) {
  FakeClock c;
  ZeroSource src;
  auto r = NewRateLimiterReader(&src, 0, c.clock());
  std::vector<char> buf(16 << 20);
  EXPECT_EQ(r.Read(buf.data(), buf.size()).n, buf.size());
  EXPECT_TRUE(c.sleeps.empty());
}

// The 16 MiB request is cut to the 10 MiB budget. The computed wait is exactly one second, which
// is not below the limit for sleeping.
TEST(RateLimiterTest, ReadsAtMostTheBudgetPerCall) {
  FakeClock c;
  ZeroSource src;
  auto r = NewRateLimiterReader(&src, kBudget, c.clock());
  std::vector<char> buf(16 << 20);
  EXPECT_EQ(r.Read(buf.data(), buf.size()).n, static_cast<size_t>(kBudget));
  // The first window had no allowance yet, but a wait of a whole second is not slept.
  EXPECT_TRUE(c.sleeps.empty());
}

TEST(RateLimiterTest, FirstSmallReadSleepsItsShareOfTheSecond) {
  FakeClock c;
  ZeroSource src;
  auto r = NewRateLimiterReader(&src, kBudget, c.clock());
  char buf[32768];
  EXPECT_EQ(r.Read(buf, sizeof buf).n, sizeof buf);
  ASSERT_EQ(c.sleeps.size(), 1u);
  EXPECT_NEAR(duration<double>(c.sleeps[0]).count(), 32768.0 / kBudget, 1e-6);  // ~3.1 ms
}

TEST(RateLimiterTest, HundredMiBFromAFastSourceTakeAboutTenSeconds) {
  FakeClock c;
  ZeroSource src;
  src.left = 100u << 20;
  src.clock = &c;
  auto r = NewRateLimiterReader(&src, kBudget, c.clock());
  const auto start = c.t;
  std::vector<char> buf(32768);
  size_t total = 0;
  for (;;) {
    auto res = r.Read(buf.data(), buf.size());
    total += res.n;
    if (res.eof) break;
  }
  EXPECT_EQ(total, 100u << 20);
  EXPECT_NEAR(duration<double>(c.t - start).count(), 10.0, 0.1);
}

// The wait is worked out before the source is asked, but only bytes received are counted, so the
// count stays 0.
TEST(RateLimiterTest, EndOfSourcePassesThroughWithoutCounting) {
  FakeClock c;
  ZeroSource src;
  src.left = 0;
  auto r = NewRateLimiterReader(&src, kBudget, c.clock());
  char buf[100];
  auto res = r.Read(buf, sizeof buf);
  EXPECT_TRUE(res.eof);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(r.bytesRead(), 0);
}

// Only the first read of a window finds no allowance. After ten reads, about 1003 ms, the window
// restarts, so 30 reads sleep three times, near 3.1 ms each.
TEST(RateLimiterTest, SlowSourceWaitsOnlyAtTheStartOfEachWindow) {
  FakeClock c;
  ZeroSource src;
  src.clock = &c;
  src.perRead = milliseconds(100);  // 32 KiB per 100 ms: far below the budget
  auto r = NewRateLimiterReader(&src, kBudget, c.clock());
  char buf[32768];
  for (int i = 0; i < 30; ++i) r.Read(buf, sizeof buf);  // about three seconds
  ASSERT_GE(c.sleeps.size(), 2u);
  EXPECT_LE(c.sleeps.size(), 4u);
  for (auto d : c.sleeps) EXPECT_LT(d, milliseconds(4));
}

}  // namespace
}  // namespace sonarch::server
