#include "smb/smb_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/path.h"
#include "base/strings.h"

namespace sonarch::smb {

std::string formatAddress(const std::string& server, int port) {
  // A colon without brackets means a bare IPv6 literal, whose last group would otherwise run into
  // the port: "fe80::1" and 445 give "[fe80::1]:445".
  if (server.find(':') != std::string::npos && server.find('[') == std::string::npos) {
    return fmt::format("[{}]:{}", server, port);
  }
  return fmt::format("{}:{}", server, port);
}

namespace {

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string dropOneLeadingSlash(std::string s) {
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  return s;
}

}  // namespace

std::string pathJoin(const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return base::CleanPath(joined);
}

bool hasParentSegment(std::string_view value) {
  for (std::string_view seg : base::Split(value, "/\\")) {
    if (seg == "..") return true;
  }
  return false;
}

base::Result<std::string> remoteDirectory(const std::string& basePath, const std::string& folder) {
  if (hasParentSegment(basePath) || hasParentSegment(folder)) {
    return base::Error("remote path must not contain \"..\"");
  }
  // "/up/" and "x\y" join to "/up/x\y" and end as "up/x/y". With an empty base the folder is not
  // cleaned, so doubled slashes can remain; directoryLevels and shareURL skip the empty segments.
  std::string dir = basePath.empty() ? folder : pathJoin({basePath, folder});
  dir = dropOneLeadingSlash(slashes(std::move(dir)));
  // A lone "." is the share's root.
  if (dir == ".") dir.clear();
  return dir;
}

std::vector<std::string> directoryLevels(const std::string& remoteDir) {
  std::vector<std::string> levels;
  if (remoteDir.empty()) return levels;
  std::string prefix;
  for (std::string_view piece : base::Split(remoteDir, "/")) {
    if (piece.empty()) continue;
    prefix = slashes(pathJoin({prefix, piece}));
    levels.push_back(prefix);
  }
  return levels;
}

base::Result<std::string> remoteFilePath(const std::string& remoteDir, const std::string& filename) {
  if (hasParentSegment(filename) || hasParentSegment(remoteDir)) {
    return base::Error("remote path must not contain \"..\"");
  }
  return dropOneLeadingSlash(slashes(pathJoin({remoteDir, filename})));
}

std::string percentEncode(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Strips one pair of brackets: "[::1]" gives "::1". "[]" gives an empty string, which urlHost
// rejects.
std::string dialHost(const std::string& server) {
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') {
    return server.substr(1, server.size() - 2);
  }
  return server;
}

base::Result<std::string> urlHost(const std::string& server) {
  const std::string host = dialHost(server);
  if (host.empty()) return base::Error("invalid SMB server address");
  if (host.find(':') != std::string::npos) {
    // IPv6 literal: hex digits and colons, an optional zone after "%" (letters, digits, "._-").
    const size_t zone = host.find('%');
    const std::string addr = host.substr(0, zone);
    const std::string zoneName = zone == std::string::npos ? "" : host.substr(zone + 1);
    const bool addrOk =
        std::all_of(addr.begin(), addr.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
    const bool zoneOk = std::all_of(zoneName.begin(), zoneName.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
    if (!addrOk || !zoneOk || (zone != std::string::npos && zoneName.empty())) {
      return base::Error("invalid SMB server address");
    }
    std::string out = addr;
    std::replace(out.begin(), out.end(), ':', '-');
    if (!zoneName.empty()) out += "s" + zoneName;
    return out + ".ipv6-literal.net";
  }
  const bool ok = std::all_of(host.begin(), host.end(),
                              [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
  if (!ok) return base::Error("invalid SMB server address");
  return host;
}

base::Result<std::string> shareURL(const std::string& server, const std::string& share, const std::string& path) {
  auto host = urlHost(server);
  if (!host) return host.error();
  std::string url = "smb://" + *host + "/" + percentEncode(share);
  for (std::string_view seg : base::Split(path, "/")) {
    if (seg.empty()) continue;
    url += '/';
    url += percentEncode(seg);
  }
  return url;
}

}  // namespace sonarch::smb
