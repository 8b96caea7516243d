#pragma once
// Helpers for the program's %v / %+v text forms: flags as true/false, lists as "[a b]", maps as
// "map[k:v]" in key order, durations as "1h0m0s".

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonarch::base {

inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

template <typename T>
std::string FormatList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{}", items[i]);
  }
  out += ']';
  return out;
}

template <typename K, typename V>
std::string FormatMap(const std::map<K, V>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{}", k, v);
  }
  out += ']';
  return out;
}

// Go-style duration text: "0s", "1.5s", "2m3s", "1h0m0s", "250ms", "1.2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace sonarch::base
