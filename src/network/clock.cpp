/*
 * Reads and sets the system clock and time zone by running the system's tools under sudo, and
 * converts between date-time text and UTC instants. To set the clock, the text is parsed in the
 * requested zone, turned into UTC text and handed to `date -u`, so the tool's own zone plays no
 * part. Zone names go through ZoneFile first: setTimezone refuses a bad one, while
 * parseLocalDateTime falls back to the process's zone. That zone also decides the local texts and
 * offsets, which is why setTimezone ends by refreshing it.
 */
#include "network/clock.h"

#include <date/tz.h>

#include <array>
#include <ctime>

#include "base/log.h"
#include "network/checks.h"
#include "network/runner.h"

namespace sonarch::network {

namespace {

using base::Logf;
// Used only in error texts; the parsing follows `elems` below, whose layouts must spell the same
// string.
constexpr std::string_view kLayout = "2006-01-02 15:04:05";

// Reads the layout's numeric fields strictly (fixed widths), describing a mismatch the way operators
// see it in the reply: `parsing time "X" as "LAYOUT": cannot parse "REST" as "ELEM"`.
base::Result<std::array<int, 6>> readDateTime(std::string_view text) {
  struct Elem {
    std::string_view layout;
    int width;  // 0: a literal separator
  };
  static const Elem elems[] = {{"2006", 4}, {"-", 0}, {"01", 2}, {"-", 0}, {"02", 2}, {" ", 0},
                               {"15", 2},   {":", 0}, {"04", 2}, {":", 0}, {"05", 2}};
  // Year, month, day, hour, minute, second; `n` moves on only at numeric fields.
  std::array<int, 6> v{};
  size_t pos = 0;
  int n = 0;
  // `pos` is still at the start of the failing element: "2024-1x-05 00:00:00" reports that "1x-05
  // 00:00:00" cannot be parsed as "01".
  auto fail = [&](std::string_view elem) {
    return base::Errorf("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", std::string(text),
                        std::string(kLayout), std::string(text.substr(pos)), std::string(elem));
  };
  for (const auto& e : elems) {
    if (e.width == 0) {
      // At the end of the text substr gives an empty view rather than throwing, so a text cut
      // short fails here as a mismatch.
      if (text.substr(pos, 1) != e.layout) return fail(e.layout);
      ++pos;
      continue;
    }
    int x = 0;
    for (int i = 0; i < e.width; ++i) {
      if (pos + i >= text.size() || text[pos + i] < '0' || text[pos + i] > '9') return fail(e.layout);
      x = x * 10 + (text[pos + i] - '0');
    }
    pos += e.width;
    v[n++] = x;
  }
  if (pos != text.size()) {
    return base::Errorf("parsing time \"{}\": extra text: \"{}\"", std::string(text), std::string(text.substr(pos)));
  }
  auto range = [&](const char* what) {
    return base::Errorf("parsing time \"{}\": {} out of range", std::string(text), what);
  };
  if (v[1] < 1 || v[1] > 12) return range("month");
  date::year_month_day ymd{date::year(v[0]), date::month(static_cast<unsigned>(v[1])),
                           date::day(static_cast<unsigned>(v[2]))};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 is out of range.
  if (v[2] < 1 || !ymd.ok()) return range("day");
  if (v[3] > 23) return range("hour");
  if (v[4] > 59) return range("minute");
  if (v[5] > 59) return range("second");
  return v;
}

}  // namespace

std::string offsetText(long offsetSeconds) {
  // 19800 seconds (5:30) gives "UTC+5", -12600 gives "UTC-3" and -1800 gives "UTC+0". The minus
  // sign comes from to_string.
  long hours = offsetSeconds / 3600;  // truncates toward zero
  return hours < 0 ? "UTC" + std::to_string(hours) : "UTC+" + std::to_string(hours);
}

std::string getTimezoneOffset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The offset in force now, so it changes with daylight saving time.
  return offsetText(tm.tm_gmtoff);
}

std::string dateTimeText(std::chrono::system_clock::time_point t, bool utc) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc) {
    ::gmtime_r(&s, &tm);
  } else {
    ::localtime_r(&s, &tm);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

base::Result<std::chrono::sys_seconds> parseLocalDateTime(std::string_view text, std::string_view zone) {
  auto v = readDateTime(text);
  if (!v) return v.error();
  auto& f = *v;
  // The fields as a plain count of seconds with no offset applied; an empty zone takes that count
  // as UTC unchanged.
  date::local_seconds local = date::local_days{date::year(f[0]) / static_cast<int>(f[1]) / static_cast<int>(f[2])} +
                              std::chrono::hours(f[3]) + std::chrono::minutes(f[4]) + std::chrono::seconds(f[5]);
  if (zone.empty()) return std::chrono::sys_seconds(local.time_since_epoch());
  if (ZoneFile(zone).ok()) {
    try {
      const date::time_zone* tz = date::locate_zone(std::string(zone));
      // When clocks go back, a local time occurs twice and the first is taken: 02:30 on that night
      // in Berlin is 00:30 UTC, not 01:30. A time skipped in spring becomes the moment of the
      // change. Without the choice argument both cases would throw.
      return tz->to_sys(local, date::choose::earliest);
    } catch (const std::exception&) {
      // Not a zone the database names: fall back to the process's zone.
    }
  }
  std::tm tm{};
  tm.tm_year = f[0] - 1900;
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  // Lets mktime work out whether daylight saving time applies; 0 would force standard time and
  // shift summer times by an hour.
  tm.tm_isdst = -1;
  return std::chrono::sys_seconds(std::chrono::seconds(std::mktime(&tm)));
}

base::Error syncWithNTP(const std::string& server) {
  Logf("Syncing time with NTP server: {}", server);
  auto r = runTool(sudo({"ntpdate", "-u", server}), Capture::Combined);
  if (!r) {
    Logf("ntpdate failed: {}, output: {}", r.error(), r.error().output());
    // Success here means only that the background service was switched on; the clock may be
    // corrected later. If this fails too, the caller gets the ntpdate error.
    if (!runTool(sudo({"timedatectl", "set-ntp", "true"}), Capture::None)) {
      return base::Errorf("failed to sync time: {}", r.error());
    }
  }
  Logf("Time synced successfully");
  return {};
}

base::Error setSystemTime(const std::string& dateTime, const std::string& zone) {
  // Both values are still unchecked request text at this point, so they are escaped to keep line
  // breaks out of the log.
  Logf("Setting system time: {} with timezone: {}", base::EscapeForLog(dateTime), base::EscapeForLog(zone));
  auto instant = parseLocalDateTime(dateTime, zone);
  if (!instant) return base::Errorf("invalid datetime format: {}", instant.error());
  // Formatted anew from the instant, so the tool receives this function's own text and not the
  // request's.
  std::string utc = dateTimeText(std::chrono::system_clock::time_point(*instant), true);
  auto r = runTool(sudo({"date", "-u", "-s", utc}), Capture::Combined);
  if (!r) {
    Logf("Failed to set date: {}, output: {}", r.error(), r.error().output());
    return base::Errorf("failed to set system time: {}", r.error());
  }
  base::IgnoreError(runTool(sudo({"hwclock", "--systohc", "--utc"}), Capture::None),
                    "the system time is set; a board without a hardware clock has nothing to copy it to");
  Logf("System time set to UTC: {}", utc);
  return {};
}

base::Error setTimezone(const std::string& zone) {
  Logf("Setting timezone: {}", base::EscapeForLog(zone));
  // Comes before any tool runs, so a refused name changes nothing; the path is needed again if
  // timedatectl fails.
  auto file = ZoneFile(zone);
  if (!file) return file.error();
  auto r = runTool(sudo({"timedatectl", "set-timezone", zone}), Capture::Combined);
  if (!r) {
    Logf("timedatectl failed: {}, output: {}", r.error(), r.error().output());
    base::IgnoreError(runTool(sudo({"ln", "-sf", *file, "/etc/localtime"}), Capture::None),
                      "the last resort: what the zone reads as afterwards is what it is");
  }
  // glibc read the zone once; without this, file names and "utc_offset" keep the old zone.
  ::tzset();
  return {};
}

}  // namespace sonarch::network
