#pragma once
// The records of the administration endpoints and the readers of the tools' output. Pure functions:
// the managers feed them what the tools printed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace sonarch::network {

struct NetworkInterface {
  std::string Name, Status, MAC, IP, Mask, Gateway, DNS, Speed, Type;
  base::Json ToJson() const;
};

struct IPConfig {
  std::string Mode, IP, Netmask, Gateway, DNS;
  base::Json ToJson() const;
};

struct WiFiNetwork {
  std::string SSID;
  int Strength = 0;
  std::string Security = "unknown";
  base::Json ToJson() const;
  bool operator==(const WiFiNetwork&) const = default;
};

struct DiskInfo {
  std::string Device, Size, Type, Filesystem, MountPoint, Free, Label;
  base::Json ToJson() const;
};

struct MountConfig {
  std::string Device, MountPoint;
  bool Enabled = false;
  base::Json ToJson() const;
  bool operator==(const MountConfig&) const = default;
};

// Blank-separated fields (blanks and tabs).
std::vector<std::string> Fields(std::string_view line);
std::vector<std::string_view> Lines(std::string_view text);

// `ip -br link`: (name, status) per listed line; lines of fewer than two fields, "lo", "docker*" and
// "veth*" left out; a name is cut at "@" (veth ends print "eth1@veth1p").
std::vector<std::pair<std::string, std::string>> ParseLinkList(std::string_view out);
// "wifi", "ethernet" or "other".
std::string InterfaceType(std::string_view name);
// `ip -4 addr show`: the first "inet " line's address with prefix, and the prefix alone.
std::pair<std::string, std::string> ParseInetAddress(std::string_view out);
// `ip route show default dev X`: the field after the first "via".
std::string ParseGateway(std::string_view out);
// resolv.conf: the "nameserver" entries joined by ", ".
std::string ParseNameservers(std::string_view content);
// The resolver file written for the DNS servers of a comma-separated list.
std::string ResolverFile(std::string_view servers);

// `iwlist X scan`, one network per cell.
std::vector<WiFiNetwork> ParseIwlistScan(std::string_view out);
// `iwconfig X`: connected and the network name.
std::pair<bool, std::string> ParseIwconfig(std::string_view out);
// The supplicant's configuration file.
std::string SupplicantConfig(std::string_view ssid, std::string_view password);

// "\xHH" escapes (lsblk -P, iwlist ESSIDs) turned back into bytes.
std::string DecodeHexEscapes(std::string_view s);
// `lsblk -P -o NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT,LABEL`: loop devices and sr0 left out; "free" empty.
std::vector<DiskInfo> ParseLsblkPairs(std::string_view out);
// `df -h X`: the fourth field of the second line, else "unknown".
std::string ParseDfAvailable(std::string_view out);

std::string MountConfigKey(std::string_view device);
std::string MountConfigValue(const MountConfig& c);
MountConfig parseMountConfig(std::string_view value);

}  // namespace sonarch::network
