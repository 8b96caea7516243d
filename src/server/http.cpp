/*
 * Holds the plumbing of HTTP messages: header lookup, cookie parsing, date text and waiting on a
 * descriptor. Header fields sit in one list in the order they were added, names compare without
 * regard to ASCII case, and one name may occur several times. Cookie lookup walks that same list.
 */
#include "server/http.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/strings.h"

namespace sonarch::server {

bool ResponseWriter::waitForSource(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A signal restarts the wait, which has no time limit. A hangup or an error ends it too, so true
  // does not promise data.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return f.value;
  }
  // An absent field and an empty one look the same here; has() tells them apart.
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Drops all fields of that name, and the new one lands at the end. The arguments must not point
  // into a removed field, since they are copied only afterwards.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualsIgnoreCase(f.name, name); }),
      fields_.end());
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& f : headers.all()) {
    if (!EqualsIgnoreCase(f.name, "Cookie")) continue;
    std::string_view line = f.value;
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = base::Trim(line.substr(0, semi));
      // Moves on before any continue, so a part without "=" cannot stall the loop.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::Trim(part.substr(0, eq)) != name) continue;
      // Cut at the first "=", so sid="a=b" gives a=b once the quotes are dropped.
      std::string_view v = base::Trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string httpTime(base::Time t) {
  // Fractions of a second are dropped; the epoch itself gives "Thu, 01 Jan 1970 00:00:00 GMT".
  const time_t secs =
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  tm g{};
  gmtime_r(&secs, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

}  // namespace sonarch::server
