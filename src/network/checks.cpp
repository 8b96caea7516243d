/*
 * Decides by syntax whether request text may go on to a network, disk or time tool, and asks the
 * file system only for devices and zones. A check returns an empty error to accept, and the
 * combined checks stop at the first refusal. NetmaskPrefix, ResolveDevice and ZoneFile also return
 * the value to use in place of the request's text. The only shared state is the zone directory,
 * which ZoneFile copies under its mutex before looking anything up.
 */
#include "network/checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/netcheck.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace sonarch::network {

namespace {

// Bytes are compared unsigned, so UTF-8 text passes: 0xD0 would be negative as a signed char and
// count as below 0x20.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Empty components are kept, so "/mnt/x" gives "", "mnt" and "x". The views point into `path` and
// must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Compares whole components, so ".hidden" and "a..b" do not count as "." or "..".
bool hasComponent(std::string_view path, std::string_view name) {
  for (auto c : components(path)) {
    if (c == name) return true;
  }
  return false;
}

// An empty result means failure, which includes a path that does not exist.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

std::mutex g_zoneMu;
std::string g_zoneDir = "/usr/share/zoneinfo";

}  // namespace

base::Error CheckInterfaceName(std::string_view name) {
  return base::IsValidInterfaceName(name) ? base::Error() : base::Error("invalid interface name");
}

base::Result<std::string> NetmaskPrefix(std::string_view netmask) {
  if (netmask.empty()) return std::string("24");
  // At most two digits get this far, so the stoi below cannot overflow.
  bool digits = netmask.size() <= 2;
  for (char c : netmask) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (netmask.size() == 2 && netmask[0] == '0') return base::Error("invalid netmask");
    if (std::stoi(std::string(netmask)) > 32) return base::Error("invalid netmask");
    return std::string(netmask);
  }
  if (!IsIPv4(netmask)) return base::Error("invalid netmask");
  in_addr a{};
  ::inet_pton(AF_INET, std::string(netmask).c_str(), &a);
  uint32_t m = ntohl(a.s_addr);
  // Contiguous: the ones all lead.
  uint32_t inv = ~m;
  if ((inv & (inv + 1)) != 0) return base::Error("invalid netmask");
  // The bound of 32 comes first in the loop's condition because shifting a 32-bit value by 32 is
  // undefined.
  int prefix = 0;
  while (prefix < 32 && (m & (0x80000000u >> prefix))) ++prefix;
  return std::to_string(prefix);
}

// Blank items are skipped, so an empty list passes. Trimming affects only the test; the caller's
// text keeps its spaces.
base::Error CheckDNSList(std::string_view dns) {
  size_t i = 0;
  while (i <= dns.size()) {
    size_t j = dns.find(',', i);
    if (j == std::string_view::npos) j = dns.size();
    std::string item(base::Trim(dns.substr(i, j - i)));
    if (!item.empty() && !IsIPAddress(item)) return base::Error("invalid dns server");
    i = j + 1;
  }
  return {};
}

base::Error CheckStaticIP(std::string_view iface, std::string_view ip, std::string_view netmask,
                          std::string_view gateway, std::string_view dns) {
  if (auto e = CheckInterfaceName(iface)) return e;
  if (!IsIPv4(ip)) return base::Error("invalid ip address");
  // Only the verdict is used here; a caller that needs the prefix calls NetmaskPrefix itself.
  if (auto p = NetmaskPrefix(netmask); !p) return p.error();
  if (!gateway.empty() && !IsIPv4(gateway)) return base::Error("invalid gateway");
  return CheckDNSList(dns);
}

base::Error CheckWiFiText(std::string_view field, std::string_view value) {
  if (hasControl(value) || value.find('"') != std::string_view::npos) {
    return base::Errorf("invalid {}: no double quote or control character allowed", field);
  }
  return {};
}

base::Error CheckCountry(std::string_view country) {
  if (country.empty()) return {};
  bool ok = country.size() == 2;
  for (char c : country) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }
  return ok ? base::Error() : base::Error("invalid country code");
}

base::Error CheckWiFiConnect(std::string_view iface, std::string_view ssid, std::string_view password,
                             std::string_view country) {
  if (auto e = CheckInterfaceName(iface)) return e;
  if (auto e = CheckWiFiText("ssid", ssid)) return e;
  if (auto e = CheckWiFiText("password", password)) return e;
  return CheckCountry(country);
}

base::Error CheckMountPoint(std::string_view mp) {
  // The empty test must come first, since front() on an empty view is undefined. Whether the
  // directory exists is not looked at.
  if (mp.empty() || mp.front() != '/' || hasControl(mp) || hasComponent(mp, ".") || hasComponent(mp, "..")) {
    return base::Error("invalid mount point");
  }
  return {};
}

base::Result<std::string> ResolveDevice(std::string_view device) {
  if (device.substr(0, 5) != "/dev/" || hasControl(device) || hasComponent(device, "..")) {
    return base::Error("invalid device");
  }
  std::string real = realPath(std::string(device));
  struct stat st {};
  // The resolved path is tested again because a link under /dev can point elsewhere. A failed
  // realPath is "" and stops at the prefix test, before stat.
  if (real.rfind("/dev/", 0) != 0 || ::stat(real.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    return base::Error("invalid device: not a block device");
  }
  return real;
}

base::Error CheckLabel(std::string_view label) {
  return hasControl(label) ? base::Error("invalid label") : base::Error();
}

base::Error CheckNTPServer(std::string_view server) {
  // A leading "-" would be read as an option by the tool that gets the name as an argument.
  bool ok = server.empty() || server.front() != '-';
  for (char c : server) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == ':');
  }
  return ok ? base::Error() : base::Error("invalid ntp_server");
}

void SetZoneInfoDirForTest(const std::string& dir) {
  std::lock_guard lk(g_zoneMu);
  g_zoneDir = dir;
}

std::string ZoneInfoDir() {
  std::lock_guard lk(g_zoneMu);
  return g_zoneDir;
}

base::Result<std::string> ZoneFile(std::string_view zone) {
  auto notFound = [&] { return base::Errorf("timezone not found: {}", std::string(zone)); };
  if (zone.empty() || zone.front() == '/' || hasControl(zone) || hasComponent(zone, "..")) return notFound();
  // One copy serves the whole lookup, so a concurrent change of directory cannot mix two
  // databases.
  const std::string dir = ZoneInfoDir();
  const std::string file = dir + "/" + std::string(zone);
  // Links inside the database are fine ("UTC" points at "Etc/UTC"); leaving it is not (its
  // "localtime" points at /etc/localtime, which points back in).
  const std::string realDir = realPath(dir);
  if (realDir.empty()) return notFound();
  // Both spellings of the directory count, since a link may name either. Normalizing folds ".."
  // first, and the added "/" keeps a sibling such as "zoneinfo-old" out.
  auto inside = [&](const std::filesystem::path& p) {
    const std::string s = p.lexically_normal().string();
    return s.rfind(dir + "/", 0) == 0 || s.rfind(realDir + "/", 0) == 0;
  };
  // Every link on the way must stay inside; the target alone is not enough ("localtime" leaves through
  // /etc/localtime and comes back).
  std::filesystem::path hop = file;
  std::error_code ec;
  for (int i = 0; std::filesystem::is_symlink(hop, ec); ++i) {
    std::filesystem::path target = std::filesystem::read_symlink(hop, ec);
    // A cycle of links inside the directory would never end without this limit.
    if (ec || i > 40) return notFound();
    // A relative target starts from the link's own directory.
    hop = target.is_absolute() ? target : hop.parent_path() / target;
    if (!inside(hop)) return notFound();
  }
  // Also resolves links among the parent directories, which the loop above does not examine
  // because it tests only the last component.
  const std::string real = realPath(file);
  if (real.empty() || real.rfind(realDir + "/", 0) != 0) return notFound();
  base::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return notFound();
  struct stat st {};
  char magic[4] = {};
  // Type and content are read from the one open descriptor, so both describe the same file. A
  // directory such as "Europe" opens but fails S_ISREG.
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::read(fd.get(), magic, 4) == 4 &&
            std::string_view(magic, 4) == "TZif";
  fd.reset();
  if (!ok) return notFound();
  // The path is returned unresolved, so it still ends in the zone name that was asked for.
  return file;
}

}  // namespace sonarch::network
