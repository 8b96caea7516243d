// Channel schedules: the arithmetic of the next start and end, and the two one-shot timers.

#include "recorder/schedule.h"

#include <ctime>
#include <thread>

#include "base/log.h"
#include "base/vformat.h"
#include "optimization/timings.h"
#include "recorder/channel.h"
#include "recorder/recording.h"

namespace sonarch::recorder {

using base::Logf;

namespace {

// Elapsed time, not a calendar day: added across a clock change, it shifts the wall-clock time. In
// Berlin, 08:00 on 30 March 2024 plus kDay is 09:00 on the 31st.
constexpr auto kDay = std::chrono::hours(24);

// The bounds check makes a short string fail instead of reading past its end. Signs and spaces
// count as non-digits, so the std::stoi calls that follow see plain digits.
bool allDigits(const std::string& s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Rounds up so that a timer set with this wait is not asked to fire before its instant: 1.2 ms
// becomes 2 ms. An instant already past gives zero or a negative wait.
std::chrono::milliseconds waitUntil(base::Time when, base::Time now) {
  return std::chrono::ceil<std::chrono::milliseconds>(when - now);
}

// For the log only: the cast truncates towards zero, so 1.9 s is shown as 1 s.
std::string waitText(base::Time when, base::Time now) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(when - now));
}

}  // namespace

base::Result<std::pair<int, int>> parseTimeOfDay(const std::string& text) {
  if (text.empty()) return std::make_pair(0, 0);
  const size_t colon = text.find(':');
  // The colon position is tested first, so a missing colon (npos) never reaches the sums. For
  // "8:30" the colon is at 1 and the size 4 equals 1 + 3; "08:30:00" has size 8 where 5 is needed.
  const bool shapeOK = (colon == 1 || colon == 2) && text.size() == colon + 3 && allDigits(text, 0, colon) &&
                       allDigits(text, colon + 1, 2);
  if (shapeOK) {
    const int h = std::stoi(text.substr(0, colon));
    const int m = std::stoi(text.substr(colon + 1));
    // Upper bounds are enough, because text made of digits alone cannot be negative.
    if (h <= 23 && m <= 59) return std::make_pair(h, m);
  }
  return base::Errorf("parsing time \"{}\": want hours 0-23, a colon and two-digit minutes", text);
}

// The outputs are written before the date is fully checked, so use them only after a true result:
// "2024-02-30" returns false yet leaves 30 in d.
bool parseDate(const std::string& text, int& y, int& m, int& d) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !allDigits(text, 0, 4) || !allDigits(text, 5, 2) ||
      !allDigits(text, 8, 2)) {
    return false;
  }
  y = std::stoi(text.substr(0, 4));
  m = std::stoi(text.substr(5, 2));
  d = std::stoi(text.substr(8, 2));
  // The month must be in range before the conversion below. No upper limit for the day is needed
  // here, since a day beyond the month's end fails the round trip.
  if (m < 1 || m > 12 || d < 1) return false;
  // A real calendar date: the day survives the round trip through the day count.
  int64_t yy;
  unsigned mm, dd;
  base::CivilFromDays(base::DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)), yy, mm, dd);
  return yy == y && static_cast<int>(mm) == m && static_cast<int>(dd) == d;
}

base::Time localInstant(int y, int m, int d, int hour, int minute) {
  // struct tm counts years from 1900 and months from 0, so May 2024 goes in as 124 and 4. mktime
  // reads the fields in the process's time zone.
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 0;
  t.tm_isdst = -1;  // whichever offset is in force there
  const time_t secs = ::mktime(&t);
  return base::Time(std::chrono::seconds(static_cast<int64_t>(secs)));
}

// Fixes the start first and then derives the end from it, so the end follows any move of the
// start. If both times are malformed, the start's error is the one reported.
SchedulePlan PlanSchedule(const ScheduleInput& in, base::Time now) {
  SchedulePlan plan;
  auto startTod = parseTimeOfDay(in.StartTime);
  if (!startTod.ok()) {
    plan.outcome = SchedulePlan::Outcome::BadStartTime;
    plan.error = startTod.error();
    return plan;
  }
  auto endTod = parseTimeOfDay(in.EndTime);
  if (!endTod.ok()) {
    plan.outcome = SchedulePlan::Outcome::BadEndTime;
    plan.error = endTod.error();
    return plan;
  }
  const auto [sh, sm] = *startTod;
  const auto [eh, em] = *endTod;
  const base::CivilTime today = base::ToLocalCivil(now);

  int y, m, d;
  bool haveStart = false;
  if (parseDate(in.StartDate, y, m, d)) {
    plan.start = localInstant(y, m, d, sh, sm);
    // A start exactly at now still counts as ahead. A dated start before now is dropped in favour
    // of today, just like a malformed date.
    haveStart = plan.start >= now;
  }
  if (!haveStart) plan.start = localInstant(static_cast<int>(today.year), today.month, today.day, sh, sm);
  if (plan.start < now) {
    if (!in.RepeatDaily) {
      plan.outcome = SchedulePlan::Outcome::StartPassed;
      return plan;
    }
    // Daily at 08:00 with now at 10:00 on 10 May: today's start is past, so it moves to 08:00 on
    // the 11th.
    plan.start += kDay;
  }

  if (parseDate(in.EndDate, y, m, d)) {
    plan.end = localInstant(y, m, d, eh, em);
  } else {
    // The end goes on the start's local day, which need not be today.
    const base::CivilTime sd = base::ToLocalCivil(plan.start);
    plan.end = localInstant(static_cast<int>(sd.year), sd.month, sd.day, eh, em);
    // An overnight end moves on: 22:00 to 06:00 puts the end at 06:00 the next day. The strict
    // comparison leaves an end equal to the start where it is.
    if (plan.end < plan.start) plan.end += kDay;
  }

  // A daily schedule whose end is past would fire its end at once and re-arm itself without pause;
  // one whose end lies before its start never ends the recording it starts. Neither is armed.
  if (in.RepeatDaily) {
    // Tested first, so an end that is both past and before the start sets endPassed alone. A
    // schedule that does not repeat keeps armEnd true even with a past end.
    if (plan.end < now) {
      plan.endPassed = true;
      plan.armEnd = false;
    } else if (plan.end < plan.start) {
      plan.endBeforeStart = true;
      plan.armEnd = false;
    }
  }
  return plan;
}

void Channel::StartSchedule() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (!f_.ScheduleEnabled) {
    Logf("Schedule disabled for channel {}", id_);
    return;
  }
  if (scheduleTimer_) scheduleTimer_->Stop();
  if (scheduleEndTimer_) scheduleEndTimer_->Stop();
  scheduleTimer_.reset();
  scheduleEndTimer_.reset();

  const base::Time now = engineNow();
  const SchedulePlan plan = PlanSchedule({f_.StartDate, f_.StartTime, f_.EndDate, f_.EndTime, f_.RepeatDaily}, now);
  switch (plan.outcome) {
    case SchedulePlan::Outcome::BadStartTime:
      Logf("Error parsing start time for channel {}: {}", id_, plan.error);
      return;
    case SchedulePlan::Outcome::BadEndTime:
      Logf("Error parsing end time for channel {}: {}", id_, plan.error);
      return;
    case SchedulePlan::Outcome::StartPassed:
      Logf("Start time already passed for channel {} and no repeat", id_);
      return;
    case SchedulePlan::Outcome::Armed:
      break;
  }
  Logf("Schedule for channel {}: start at {} (in {}), end at {} (in {})", id_,
       base::FormatLocal(plan.start, "%Y-%m-%d %H:%M:%S"), waitText(plan.start, now),
       base::FormatLocal(plan.end, "%Y-%m-%d %H:%M:%S"), waitText(plan.end, now));
  if (plan.endPassed) Logf("Schedule end for channel {} has already passed: end timer not armed", id_);
  if (plan.endBeforeStart) Logf("Schedule end for channel {} lies before its start: end timer not armed", id_);

  const auto pause = optimization::GetTimings().schedulePreArmPause;
  if (pause.count() > 0) std::this_thread::sleep_for(pause);  // under the lock, as the board needs

  std::weak_ptr<Channel> weakSelf = weak_from_this();
  scheduleTimer_ = base::AfterFunc(waitUntil(plan.start, now), [weakSelf] {
    if (auto self = weakSelf.lock()) self->scheduleStartRoutine();
  });
  if (plan.armEnd) {
    scheduleEndTimer_ = base::AfterFunc(waitUntil(plan.end, now), [weakSelf] {
      if (auto self = weakSelf.lock()) self->scheduleEndRoutine();
    });
  }
}

// Drops the timers only; a recording already running carries on. The null checks allow repeated
// calls and a schedule with no end timer.
void Channel::StopSchedule() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (scheduleTimer_) scheduleTimer_->Stop();
  if (scheduleEndTimer_) scheduleEndTimer_->Stop();
  scheduleTimer_.reset();
  scheduleEndTimer_.reset();
}

void Channel::scheduleStartRoutine() {
  Logf("Schedule: Starting recording for channel {}", id_);
  base::IgnoreError(storeDesiredState(id_, true), "the store logs every desired-state write");
  if (base::Error err = StartRecording(GetOutputDir(), SkipDeviceCheck("Device check skipped"))) {
    Logf("Schedule: Failed to start recording for channel {}: {}", id_, err);
  } else {
    Logf("Schedule: Recording started for channel {}", id_);
  }
}

void Channel::scheduleEndRoutine() {
  Logf("Schedule: Stopping recording for channel {}", id_);
  // Between two files of an auto-restarting recording the channel counts as recording: the end must
  // also cancel the next file.
  if (IsRecordingOrRestarting()) {
    StopRecording(StopForm::Ordinary);
    base::IgnoreError(storeDesiredState(id_, false), "the store logs every desired-state write");
    Logf("Schedule: Recording stopped for channel {}", id_);
  }
  bool repeat;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    repeat = f_.RepeatDaily;
  }
  if (repeat) StartSchedule();
}

}  // namespace sonarch::recorder
