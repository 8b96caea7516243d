#pragma once
// Time texts. Civil dates are computed with 64-bit arithmetic of our own (days from civil), so the
// texts stay right where time_t is 32 bits wide; the zone offset comes from localtime_r for the instant.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonarch::base {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

Time Now();

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
  int offsetSeconds;  // local offset east of UTC
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

// The local offset (seconds east of UTC) in force at the instant.
int LocalOffsetAt(int64_t unixSeconds);

CivilTime ToLocalCivil(Time t);
CivilTime ToUTCCivil(Time t);

// RFC 3339 in local time: "2024-03-05T14:07:09.5+03:00", "Z" at offset zero, up to nine fraction
// digits with trailing zeros dropped.
std::string FormatRFC3339(Time t);
// The store's program-written form: "2024-03-05 14:07:09.5+03:00" (always "+00:00", never "Z").
std::string FormatStoreTime(Time t);
// The unset instant as the store writes it.
inline constexpr std::string_view kZeroStoreTime = "0001-01-01 00:00:00+00:00";
std::string FormatStoreTime(const std::optional<Time>& t);  // nullopt -> kZeroStoreTime
// SQLite's CURRENT_TIMESTAMP form (UTC): "2024-03-05 11:07:09".
std::string FormatSQLiteUTC(Time t);

// Local-time texts used for file names and schedules.
std::string FormatLocal(Time t, std::string_view layout);  // strftime-like: %Y %m %d %H %M %S only

// Accepts RFC 3339 ("T" or blank separator, fraction, "Z" or offset) and SQLite's UTC form (no offset,
// read as UTC). The zero instant (year 1) reads as unset (nullopt); so does empty text.
std::optional<Time> ParseStoreTime(std::string_view text);
// Strict RFC 3339 (the "T" form with a zone); nullopt when malformed.
std::optional<Time> ParseRFC3339(std::string_view text);

}  // namespace sonarch::base
