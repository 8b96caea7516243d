#pragma once
// What of the operator's OpenVPN configuration reaches openvpn, which runs as root: the file itself
// only from places the operator may name, no directive that runs a program, loads code, names another
// configuration or writes a file, and every file a directive reads checked like the configuration.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonarch::vpn {

// The appliance's private OpenVPN directory, "<working directory>/data/openvpn" (absolute).
std::string OpenVPNPrivateDir();
// The credentials file inside it.
std::string OpenVPNCredentialsPath();

// The operator's configuration file, read through its real path when that is a readable place (below)
// and names a regular file of at most 1 MiB. A relative path and a large file get their own texts;
// every other refusal reads as a missing file: "config file not found: <path>".
base::Result<std::string> ReadConfigFile(const std::string& path);
inline constexpr size_t kMaxConfigFileSize = 1 << 20;
bool IsNotFoundError(const base::Error& err);

// A file openvpn may be told to read: its real path exists and lies outside /proc, /sys, /dev, /run and
// the data directory, and it is a regular file (or a directory when `directory`). Relative paths are
// taken from the working directory, as openvpn does. One answer for refused and missing.
bool IsReadablePlace(const std::string& path, bool directory = false);

// The configuration with every left-out directive removed (`leftOut` names them, in order of first
// appearance) and, with a credentials path, every line naming "auth-user-pass" replaced by one line
// for that file at the end. Inline blocks (<ca>…</ca>) pass unchanged; a <connection> block is
// filtered like the rest. Errors name a line number or a directive, never a line's text:
// "config file is malformed: line N", "config file refers to a file that cannot be used: <directive>".
struct FilteredConfig {
  std::string text;
  std::vector<std::string> leftOut;
};
base::Result<FilteredConfig> FilterOpenVPNConfig(std::string_view text, const std::string& credentialsPath);

// Longest line openvpn reads as one (it splits longer ones, which would make a line's tail a directive).
inline constexpr size_t kMaxConfigLine = 254;

}  // namespace sonarch::vpn
