#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace sonarch::base {
namespace {

// Sets the zone for one test. Only safe because these tests run single-threaded.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

Time at(int64_t secs, int64_t nanos = 0) { return Time(std::chrono::nanoseconds(secs * 1000000000 + nanos)); }

TEST(TimeFormat, RFC3339InUTCAndOddZones) {
  {
    ZoneGuard z("UTC");
    EXPECT_EQ(FormatRFC3339(at(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatRFC3339(at(1709647629, 500000000)), "2024-03-05T14:07:09.5Z");
    EXPECT_EQ(FormatRFC3339(at(1709647629, 123456789)), "2024-03-05T14:07:09.123456789Z");
    EXPECT_EQ(FormatStoreTime(at(1709647629)), "2024-03-05 14:07:09+00:00");
  }
  {
    ZoneGuard z("Asia/Kolkata");  // +05:30, not a whole hour
    EXPECT_EQ(FormatRFC3339(at(1709647629, 10)), "2024-03-05T19:37:09.00000001+05:30");
    EXPECT_EQ(FormatStoreTime(at(1709647629)), "2024-03-05 19:37:09+05:30");
    EXPECT_EQ(FormatSQLiteUTC(at(1709647629)), "2024-03-05 14:07:09");
  }
  {
    ZoneGuard z("America/St_Johns");  // -03:30 in winter
    EXPECT_EQ(FormatRFC3339(at(1704067200)), "2023-12-31T20:30:00-03:30");
  }
}

TEST(TimeFormat, CivilArithmeticBeyond2038) {
  ZoneGuard z("UTC");
  // 2100-03-01: past the 32-bit time_t range and across a non-leap century.
  const int64_t days = DaysFromCivil(2100, 3, 1);
  EXPECT_EQ(FormatRFC3339(at(days * 86400)), "2100-03-01T00:00:00Z");
  int64_t y;
  unsigned m, d;
  CivilFromDays(DaysFromCivil(2000, 2, 29), y, m, d);
  EXPECT_EQ(y, 2000);
  EXPECT_EQ(m, 2u);
  EXPECT_EQ(d, 29u);
}

TEST(TimeParse, StoreFormsAndZeroInstant) {
  ZoneGuard z("Europe/Moscow");
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  } cases[] = {
      {"2024-03-05 14:07:09", 1709647629},        // SQLite's UTC form
      {"2024-03-05 17:07:09+03:00", 1709647629},  // the program's own form
      {"2024-03-05T14:07:09Z", 1709647629},
      {"2024-03-05 17:07:09.25+03:00", 1709647629},
      {"0001-01-01 00:00:00+00:00", std::nullopt},  // unset
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"2024-13-05 14:07:09", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseStoreTime(c.text);
    ASSERT_EQ(t.has_value(), c.unix.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), *c.unix);
    }
  }
  // Round trip keeps the fraction.
  const Time t = at(1709647629, 120000000);
  EXPECT_EQ(ParseStoreTime(FormatStoreTime(t)), t);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(t)), t);
  EXPECT_EQ(FormatStoreTime(std::optional<Time>()), "0001-01-01 00:00:00+00:00");
  EXPECT_FALSE(ParseRFC3339("2024-03-05 14:07:09").has_value());  // no zone, no T
}

}  // namespace
}  // namespace sonarch::base
