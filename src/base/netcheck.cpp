#include "base/netcheck.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "base/strings.h"

namespace sonarch::base {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
    if (dot == host.size()) break;
  }
  return true;
}

}  // namespace

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    size_t len = j - i;
    if (len == 0 || len > 3 || (len > 1 && s[i] == '0')) return false;
    if (std::stoi(std::string(s.substr(i, len))) > 255) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
  return parts == 4;
}

bool IsIPAddress(std::string_view s) {
  if (IsIPv4(s)) return true;
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return false;
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, std::string(s).c_str(), buf) == 1;
}

bool IsCIDR(std::string_view item) {
  const size_t slash = item.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string addr(item.substr(0, slash));
  const std::string_view bits = item.substr(slash + 1);
  if (!allDigits(bits) || bits.size() > 3) return false;
  const int n = std::atoi(std::string(bits).c_str());
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

bool IsCIDRList(std::string_view list) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string_view item =
        Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!IsCIDR(item)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool IsEndpoint(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = endpoint.substr(0, colon);
  const std::string_view port = endpoint.substr(colon + 1);
  if (!allDigits(port) || port.size() > 5) return false;
  const int p = std::atoi(std::string(port).c_str());
  if (p < 1 || p > 65535) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    unsigned char buf[16];
    return ::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), buf) == 1;
  }
  return isHostName(host);  // an IPv4 address is a host name of digit labels too
}

}  // namespace sonarch::base
