#pragma once
// Tests of request values before they reach a system tool or a file written for one. Each failure
// names the field; the endpoints answer it with 400.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netcheck.h"

namespace sonarch::network {

// 1 to 15 of [A-Za-z0-9._-], not beginning with "-", not "." or "..".
base::Error CheckInterfaceName(std::string_view name);
// Four decimal octets 0-255 without leading zeros.
using base::IsIPAddress;  // IPv4 or IPv6 text form
using base::IsIPv4;
// Empty (24), a prefix length 0-32 without leading zero, or a contiguous dotted mask; the prefix
// length to give `ip`, or the refusal.
base::Result<std::string> NetmaskPrefix(std::string_view netmask);
// The static settings as a whole: address, netmask, gateway and DNS list.
base::Error CheckStaticIP(std::string_view iface, std::string_view ip, std::string_view netmask,
                          std::string_view gateway, std::string_view dns);
// Every non-empty comma-separated item must be an IP address.
base::Error CheckDNSList(std::string_view dns);
// No double quote and no control character (they would end the quoted value or its line).
base::Error CheckWiFiText(std::string_view field, std::string_view value);
// Empty or two ASCII letters or digits.
base::Error CheckCountry(std::string_view country);
base::Error CheckWiFiConnect(std::string_view iface, std::string_view ssid, std::string_view password,
                             std::string_view country);
// Absolute, no "." or ".." component, no control character.
base::Error CheckMountPoint(std::string_view mountPoint);
// Begins with "/dev/", no ".." component, and resolves to a block device under /dev: the resolved path.
base::Result<std::string> ResolveDevice(std::string_view device);
// No control character.
base::Error CheckLabel(std::string_view label);
// Empty, or ASCII letters, digits, ".", "-" and ":" not beginning with "-".
base::Error CheckNTPServer(std::string_view server);
// The zone's file: a TZif file reached inside /usr/share/zoneinfo without leaving it.
base::Result<std::string> ZoneFile(std::string_view zone);

// Directory of the zone database; tests point it elsewhere.
void SetZoneInfoDirForTest(const std::string& dir);
std::string ZoneInfoDir();

}  // namespace sonarch::network
