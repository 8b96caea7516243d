#pragma once
// The one check of each kind of network value that reaches a file or a system tool: the network
// settings and the VPN clients share them, so the two can never drift apart.

#include <string_view>

namespace sonarch::base {

// 1 to 15 of [A-Za-z0-9._-], not beginning with "-", and not "." or ".." (a name is also a path part).
inline bool IsValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-' || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Four decimal parts 0-255, no leading zeros.
bool IsIPv4(std::string_view s);
// IPv4 or IPv6 text form.
bool IsIPAddress(std::string_view s);
// One address with prefix length, IPv4 or IPv6 ("10.8.0.2/32", "fd00::2/64").
bool IsCIDR(std::string_view item);
// A comma-separated list of CIDR items; blanks around items are allowed, empty items are not.
bool IsCIDRList(std::string_view list);
// host:port with a host name, an IPv4 address or a bracketed IPv6 address and a port 1-65535.
bool IsEndpoint(std::string_view endpoint);

}  // namespace sonarch::base
