#pragma once
// The system clock and time zone, through the system's time tools.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonarch::network {

inline constexpr const char* kDefaultNTPServer = "pool.ntp.org";

// "UTC+3", "UTC-5": the local offset in whole hours, truncated toward zero.
std::string getTimezoneOffset();
std::string offsetText(long offsetSeconds);
base::Error syncWithNTP(const std::string& server);
base::Error setSystemTime(const std::string& dateTime, const std::string& zone);
base::Error setTimezone(const std::string& zone);

// "YYYY-MM-DD HH:MM:SS" read as local time in the zone's file ("" for UTC, an unusable name for the
// process's own zone): the UTC instant, or the description of the mismatch.
base::Result<std::chrono::sys_seconds> parseLocalDateTime(std::string_view text, std::string_view zone);
// The date-time text of an instant, local (the process's zone) or UTC.
std::string dateTimeText(std::chrono::system_clock::time_point t, bool utc);

}  // namespace sonarch::network
