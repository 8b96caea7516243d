#include "base/timefmt.h"

#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <ctime>

namespace sonarch::base {

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

int LocalOffsetAt(int64_t unixSeconds) {
  time_t t;
  if constexpr (sizeof(time_t) < 8) {
    // Outside the 32-bit range the offset of the nearest representable instant is the best answer.
    if (unixSeconds > INT32_MAX) unixSeconds = INT32_MAX;
    if (unixSeconds < INT32_MIN) unixSeconds = INT32_MIN;
  }
  t = static_cast<time_t>(unixSeconds);
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return 0;
  return static_cast<int>(tmv.tm_gmtoff);
}

namespace {

void splitTime(Time t, int64_t& secs, int64_t& nanos) {
  const int64_t ns = t.time_since_epoch().count();
  secs = ns / 1000000000;
  nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
}

CivilTime civilAt(int64_t secs, int64_t nanos, int offset) {
  const int64_t local = secs + offset;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  CivilTime c{};
  unsigned m, d;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos;
  c.offsetSeconds = offset;
  return c;
}

std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string offsetText(int offset, bool zulu) {
  if (offset == 0 && zulu) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const int a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a % 3600 / 60);
}

std::string formatWith(const CivilTime& c, char sep, bool zulu) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, sep, c.hour, c.minute,
                     c.second, fraction(c.nanos), offsetText(c.offsetSeconds, zulu));
}

}  // namespace

CivilTime ToLocalCivil(Time t) {
  int64_t s, n;
  splitTime(t, s, n);
  return civilAt(s, n, LocalOffsetAt(s));
}

CivilTime ToUTCCivil(Time t) {
  int64_t s, n;
  splitTime(t, s, n);
  return civilAt(s, n, 0);
}

std::string FormatRFC3339(Time t) { return formatWith(ToLocalCivil(t), 'T', true); }
std::string FormatStoreTime(Time t) { return formatWith(ToLocalCivil(t), ' ', false); }
std::string FormatStoreTime(const std::optional<Time>& t) {
  return t ? FormatStoreTime(*t) : std::string(kZeroStoreTime);
}

std::string FormatSQLiteUTC(Time t) {
  const CivilTime c = ToUTCCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string FormatLocal(Time t, std::string_view layout) {
  const CivilTime c = ToLocalCivil(t);
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        out += fmt::format("{:04d}", c.year);
        break;
      case 'm':
        out += fmt::format("{:02d}", c.month);
        break;
      case 'd':
        out += fmt::format("{:02d}", c.day);
        break;
      case 'H':
        out += fmt::format("{:02d}", c.hour);
        break;
      case 'M':
        out += fmt::format("{:02d}", c.minute);
        break;
      case 'S':
        out += fmt::format("{:02d}", c.second);
        break;
      default:
        out += '%';
        out += layout[i];
        break;
    }
  }
  return out;
}

namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool digits(int n, int64_t& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};

// Parses "YYYY-MM-DD?HH:MM:SS[.fffffffff][Z|±HH:MM]"; `zoneRequired` for strict RFC 3339.
bool parseGeneric(std::string_view text, bool strict, int64_t& unixSecs, int64_t& nanos, bool& isZero) {
  Cursor c{text};
  int64_t y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return false;
  if (strict) {
    if (!c.lit('T') && !c.lit('t')) return false;
  } else if (!c.lit('T') && !c.lit(' ')) {
    return false;
  }
  if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, s)) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  nanos = 0;
  if (c.lit('.')) {
    int n = 0;
    while (c.i < c.s.size() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) {
      if (n < 9) nanos = nanos * 10 + (c.s[c.i] - '0');
      ++n;
      ++c.i;
    }
    if (n == 0) return false;
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (c.lit('Z') || c.lit('z')) {
    offset = 0;
  } else if (c.i < c.s.size() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
    const bool neg = c.s[c.i] == '-';
    ++c.i;
    int64_t oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return false;
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else if (strict) {
    return false;
  }
  if (!c.done()) return false;
  isZero = y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0 && nanos == 0 && offset == 0;
  unixSecs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s - offset;
  return true;
}

std::optional<Time> toTime(int64_t secs, int64_t nanos) {
  // Instants outside what a nanosecond clock can hold read as unset rather than wrapping.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return Time(std::chrono::nanoseconds(secs * 1000000000 + nanos));
}

}  // namespace

std::optional<Time> ParseStoreTime(std::string_view text) {
  int64_t secs, nanos;
  bool zero = false;
  if (text.empty() || !parseGeneric(text, false, secs, nanos, zero) || zero) return std::nullopt;
  return toTime(secs, nanos);
}

std::optional<Time> ParseRFC3339(std::string_view text) {
  int64_t secs, nanos;
  bool zero = false;
  if (!parseGeneric(text, true, secs, nanos, zero)) return std::nullopt;
  return toTime(secs, nanos);
}

}  // namespace sonarch::base
