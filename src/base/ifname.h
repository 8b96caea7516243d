#pragma once
// The one rule for network interface names that reach a path or a system tool: the network settings
// and the VPN clients share it, so the two can never drift apart.

#include <string_view>

namespace sonarch::base {

// 1 to 15 of [A-Za-z0-9._-], not beginning with "-", and not "." or ".." (a name is also a path part).
inline bool IsValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-' || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace sonarch::base
