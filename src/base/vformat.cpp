/*
 * Turns a nanosecond count into Go-style duration text. FormatDuration takes the magnitude as an
 * unsigned number and picks the unit from its size; fixed then places the decimal point by digit
 * position, so no floating point rounds the result.
 */
#include "base/vformat.h"

#include <cstdint>
#include <cstdlib>

namespace sonarch::base {

namespace {

// Writes v / 10^prec with trailing fractional zeros removed, as Go's Duration.String does.
std::string fixed(uint64_t v, int prec) {
  std::string whole = std::to_string(v);
  if (prec == 0) return whole;
  while (static_cast<int>(whole.size()) <= prec) whole.insert(whole.begin(), '0');
  // Zero padding guarantees at least one digit here: 500000000 with prec 9 becomes "0" and
  // "500000000", giving "0.5".
  std::string intPart = whole.substr(0, whole.size() - prec);
  std::string frac = whole.substr(whole.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? intPart : intPart + "." + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  // Adding 1 before negating keeps the smallest int64_t in range, since its magnitude does not fit
  // the signed type.
  const uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fixed(u, 3) + "µs";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    const uint64_t secsTotal = u / 1000000000ULL;
    const uint64_t frac = u % 1000000000ULL;
    const uint64_t h = secsTotal / 3600;
    const uint64_t m = secsTotal / 60 % 60;
    const uint64_t s = secsTotal % 60;
    std::string sec = fixed(s * 1000000000ULL + frac, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace sonarch::base
