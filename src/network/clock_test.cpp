/*
 * Checks the time helpers against fixed tables: offset text, local time in a named zone turned
 * into a UTC instant, and the wording of parse errors. Times are parsed, then printed back with
 * the UTC flag set, so no result depends on the zone of the machine.
 */
#include "network/clock.h"

#include <gtest/gtest.h>

namespace sonarch::network {
namespace {

// Minutes are dropped towards zero: 19800 s is 5.5 hours and gives "UTC+5", and -12600 s gives
// "UTC-3", where rounding down would give -4.
TEST(Clock, OffsetText) {
  struct Case {
    long s;
    const char* want;
  } cases[] = {{3 * 3600, "UTC+3"},
               {0, "UTC+0"},
               {-5 * 3600, "UTC-5"},
               {5 * 3600 + 1800, "UTC+5"},
               {-(3 * 3600 + 1800), "UTC-3"}};
  for (auto& c : cases) EXPECT_EQ(offsetText(c.s), c.want) << c.s;
}

TEST(Clock, LocalDateTimeInZone) {
  auto t = parseLocalDateTime("2025-06-01 12:00:00", "Europe/Moscow");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(dateTimeText(std::chrono::system_clock::time_point(*t), true), "2025-06-01 09:00:00");
  auto u = parseLocalDateTime("2025-06-01 12:00:00", "");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(dateTimeText(std::chrono::system_clock::time_point(*u), true), "2025-06-01 12:00:00");
  // New York is five hours behind UTC in January, so 00:30 becomes 05:30.
  auto ny = parseLocalDateTime("2025-01-15 00:30:00", "America/New_York");
  ASSERT_TRUE(ny.ok());
  EXPECT_EQ(dateTimeText(std::chrono::system_clock::time_point(*ny), true), "2025-01-15 05:30:00");
}

TEST(Clock, DateTimeMismatches) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"2025-06-01 12:00", "parsing time \"2025-06-01 12:00\" as \"2006-01-02 15:04:05\": cannot parse \"\" as \":\""},
      {"2025-6-01 12:00:00",
       "parsing time \"2025-6-01 12:00:00\" as \"2006-01-02 15:04:05\": cannot parse \"6-01 12:00:00\" as \"01\""},
      {"2025-13-01 12:00:00", "parsing time \"2025-13-01 12:00:00\": month out of range"},
      {"2025-02-30 12:00:00", "parsing time \"2025-02-30 12:00:00\": day out of range"},
      {"2025-06-01 12:00:00x", "parsing time \"2025-06-01 12:00:00x\": extra text: \"x\""},
  };
  for (auto& c : cases) {
    auto r = parseLocalDateTime(c.text, "UTC");
    // An accepted text ends the test here, before error() is read from a result without one.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace sonarch::network
