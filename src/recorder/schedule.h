#pragma once
// Schedule arithmetic: the next start and end instants of a channel's schedule, in local time.

#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace sonarch::recorder {

struct ScheduleInput {
  std::string StartDate;  // "YYYY-MM-DD" or empty/malformed (absent)
  std::string StartTime;  // "H:MM"/"HH:MM" or empty (midnight)
  std::string EndDate;
  std::string EndTime;
  bool RepeatDaily = false;
};

struct SchedulePlan {
  enum class Outcome {
    Armed,         // start (and end, when armEnd) timers are to be armed
    BadStartTime,  // `error` holds the parse error
    BadEndTime,
    StartPassed,  // the start lies before now and the schedule does not repeat
  };
  Outcome outcome = Outcome::Armed;
  base::Error error;
  base::Time start{};
  base::Time end{};
  bool armEnd = true;
  // Why the end is not armed (daily schedules only): it lies before now, or before the start.
  bool endPassed = false;
  bool endBeforeStart = false;
};

// A time of day "H:MM" or "HH:MM" (0..23, 00..59); empty text is midnight.
base::Result<std::pair<int, int>> parseTimeOfDay(const std::string& text);
// A real calendar date "YYYY-MM-DD"; false for anything else.
bool parseDate(const std::string& text, int& y, int& m, int& d);
// The local instant of a civil date and time of day (zero seconds).
base::Time localInstant(int y, int m, int d, int hour, int minute);

// Pure: the plan for `in` at the moment `now` in the process's local time zone.
SchedulePlan PlanSchedule(const ScheduleInput& in, base::Time now);

}  // namespace sonarch::recorder
