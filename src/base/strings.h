#pragma once
// Small string helpers shared by the parsers.

#include <string>
#include <string_view>
#include <vector>

namespace sonarch::base {

// `s` without the leading and trailing characters found in `chars` (blanks by default).
std::string_view Trim(std::string_view s, std::string_view chars = " \t");
// Every white-space character of the C locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
// `s` with ASCII capitals made small; other bytes (UTF-8 too) unchanged.
std::string AsciiLower(std::string_view s);
// The pieces of `s` between any of the characters in `seps`, empty ones included: n separators
// give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view s, std::string_view seps);
// The non-empty pieces of `s` between any of the characters in `seps`.
std::vector<std::string_view> SplitNonEmpty(std::string_view s, std::string_view seps);

}  // namespace sonarch::base
