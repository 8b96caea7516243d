// Schedule arithmetic as a pure function over a table. The time zone is set per case; this binary runs
// no other thread, so changing TZ here is safe.

#include "recorder/schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace sonarch::recorder {
namespace {

// The setting is process-wide and lasts until the next call, so a test that depends on the zone
// must choose its own before converting any time.
void useZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Formats in the zone set at the moment of the call, so compare a plan's times before switching
// zones.
std::string local(base::Time t) { return base::FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

// Seconds are added afterwards because localInstant works in whole minutes. The date is read in
// the zone now set.
base::Time at(int y, int m, int d, int h, int mi, int s = 0) {
  return localInstant(y, m, d, h, mi) + std::chrono::seconds(s);
}

TEST(ScheduleParse, TimesOfDayAndDates) {
  struct Case {
    const char* text;
    bool ok;
    int h, m;
  } times[] = {
      {"", true, 0, 0},       {"08:30", true, 8, 30},    {"8:30", true, 8, 30},  {"23:59", true, 23, 59},
      {"0:00", true, 0, 0},   {"08:30:00", false, 0, 0}, {"24:00", false, 0, 0}, {"8:5", false, 0, 0},
      {"08:60", false, 0, 0}, {" 8:30", false, 0, 0},    {"8:30 ", false, 0, 0}, {"830", false, 0, 0},
      {"-1:30", false, 0, 0}, {"a8:30", false, 0, 0},
  };
  for (const auto& c : times) {
    auto r = parseTimeOfDay(c.text);
    EXPECT_EQ(r.ok(), c.ok) << "'" << c.text << "'";
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->first, c.h);
      EXPECT_EQ(r->second, c.m);
    }
  }
  int y, m, d;
  EXPECT_TRUE(parseDate("2024-02-29", y, m, d));
  EXPECT_FALSE(parseDate("2023-02-29", y, m, d));
  EXPECT_FALSE(parseDate("2024-13-01", y, m, d));
  EXPECT_FALSE(parseDate("2024-1-01", y, m, d));
  EXPECT_FALSE(parseDate("2024-01-01 ", y, m, d));
  EXPECT_FALSE(parseDate("", y, m, d));
}

TEST(SchedulePlan, Table) {
  struct Case {
    const char* name;
    const char* tz;
    ScheduleInput in;
    int now[5];  // y m d h mi (local)
    SchedulePlan::Outcome outcome;
    const char* start;  // local text, "" when not armed
    const char* end;
    bool armEnd;
  } cases[] = {
      {"same day",
       "Europe/Moscow",
       {"", "08:00", "", "09:00", false},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-10 08:00:00",
       "2024-05-10 09:00:00",
       true},
      {"start passed, no repeat",
       "Europe/Moscow",
       {"", "08:00", "", "09:00", false},
       {2024, 5, 10, 10, 0},
       SchedulePlan::Outcome::StartPassed,
       "",
       "",
       true},
      {"start passed, daily",
       "Europe/Moscow",
       {"", "08:00", "", "09:00", true},
       {2024, 5, 10, 10, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-11 08:00:00",
       "2024-05-11 09:00:00",
       true},
      {"overnight",
       "Europe/Moscow",
       {"", "22:00", "", "06:00", false},
       {2024, 5, 10, 12, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-10 22:00:00",
       "2024-05-11 06:00:00",
       true},
      {"overnight daily re-arm at its end",
       "Europe/Moscow",
       {"", "22:00", "", "06:00", true},
       {2024, 5, 11, 6, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-11 22:00:00",
       "2024-05-12 06:00:00",
       true},
      {"equal start and end",
       "Europe/Moscow",
       {"", "08:00", "", "08:00", false},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-10 08:00:00",
       "2024-05-10 08:00:00",
       true},
      {"empty start is midnight",
       "Europe/Moscow",
       {"2024-05-12", "", "", "01:00", false},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-12 00:00:00",
       "2024-05-12 01:00:00",
       true},
      {"future start date",
       "Europe/Moscow",
       {"2024-06-01", "08:00", "", "09:00", false},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::Armed,
       "2024-06-01 08:00:00",
       "2024-06-01 09:00:00",
       true},
      {"past start date counts as today",
       "Europe/Moscow",
       {"2024-01-01", "08:00", "", "09:00", false},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-10 08:00:00",
       "2024-05-10 09:00:00",
       true},
      {"malformed start date is absent",
       "Europe/Moscow",
       {"2024-02-30", "08:00", "", "09:00", false},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-10 08:00:00",
       "2024-05-10 09:00:00",
       true},
      {"end date in the past fires at once",
       "Europe/Moscow",
       {"", "08:00", "2024-05-01", "09:00", false},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-10 08:00:00",
       "2024-05-01 09:00:00",
       true},
      {"daily with a past end arms no end",
       "Europe/Moscow",
       {"", "08:00", "2024-05-01", "09:00", true},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-10 08:00:00",
       "2024-05-01 09:00:00",
       false},
      {"daily end before start arms no end",
       "Europe/Moscow",
       {"2024-05-12", "08:00", "2024-05-11", "09:00", true},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::Armed,
       "2024-05-12 08:00:00",
       "2024-05-11 09:00:00",
       false},
      {"bad start time",
       "Europe/Moscow",
       {"", "24:00", "", "09:00", false},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::BadStartTime,
       "",
       "",
       true},
      {"bad end time",
       "Europe/Moscow",
       {"", "08:00", "", "8:5", false},
       {2024, 5, 10, 7, 0},
       SchedulePlan::Outcome::BadEndTime,
       "",
       "",
       true},
      // Exactly 24 hours, not the same wall-clock time: across a change the next start moves one hour on
      // the clock, while the end is the start's day at the end time (in spring here equal to the start).
      {"daily across spring DST",
       "Europe/Berlin",
       {"", "08:00", "", "09:00", true},
       {2024, 3, 30, 10, 0},
       SchedulePlan::Outcome::Armed,
       "2024-03-31 09:00:00",
       "2024-03-31 09:00:00",
       true},
      {"daily across autumn DST",
       "Europe/Berlin",
       {"", "08:00", "", "09:00", true},
       {2024, 10, 26, 10, 0},
       SchedulePlan::Outcome::Armed,
       "2024-10-27 07:00:00",
       "2024-10-27 09:00:00",
       true},
      // A start inside the skipped hour lands after it. An overnight end is the start's day plus 24 h.
      {"start in the spring gap",
       "Europe/Berlin",
       {"2024-03-31", "02:30", "", "04:00", false},
       {2024, 3, 30, 10, 0},
       SchedulePlan::Outcome::Armed,
       "2024-03-31 03:30:00",
       "2024-03-31 04:00:00",
       true},
      {"overnight across autumn DST",
       "America/New_York",
       {"", "22:00", "", "06:00", false},
       {2024, 11, 2, 12, 0},
       SchedulePlan::Outcome::Armed,
       "2024-11-02 22:00:00",
       "2024-11-03 05:00:00",
       true},
  };
  for (const auto& c : cases) {
    useZone(c.tz);
    const base::Time now = at(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4]);
    const SchedulePlan p = PlanSchedule(c.in, now);
    EXPECT_EQ(p.outcome, c.outcome) << c.name;
    if (p.outcome != SchedulePlan::Outcome::Armed || c.outcome != SchedulePlan::Outcome::Armed) continue;
    EXPECT_EQ(local(p.start), c.start) << c.name;
    EXPECT_EQ(local(p.end), c.end) << c.name;
    EXPECT_EQ(p.armEnd, c.armEnd) << c.name;
    EXPECT_GE(p.start, now) << c.name;
  }
}

// Measures the move as a difference between instants, which the text comparison in the table
// cannot show directly.
TEST(SchedulePlan, DailyRepeatIsExactlyOneDayLater) {
  useZone("Europe/Berlin");
  const ScheduleInput in{"", "08:00", "", "09:00", true};
  // One second past 08:00 is enough to make today's start count as passed; at 08:00:00 exactly it
  // would be kept and no day added.
  const base::Time now = at(2024, 3, 30, 8, 0, 1);  // just after the start
  const SchedulePlan p = PlanSchedule(in, now);
  // Fatal, unlike the checks below, because start keeps its default value when the plan is not
  // armed.
  ASSERT_EQ(p.outcome, SchedulePlan::Outcome::Armed);
  EXPECT_EQ(p.start - at(2024, 3, 30, 8, 0), std::chrono::hours(24));
  // Berlin skips an hour in the night to 31 March, so 24 hours after 08:00 the clock reads 09:00.
  EXPECT_EQ(local(p.start), "2024-03-31 09:00:00");
}

}  // namespace
}  // namespace sonarch::recorder
