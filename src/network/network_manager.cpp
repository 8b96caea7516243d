/*
 * Reads and changes network settings by running the system's tools and parsing their output.
 * Public calls check their input first, then take changeMu_ for DHCP, static address and WiFi
 * work, so those sequences don't interleave. Within a sequence, clearing steps may fail quietly,
 * while the step that does the real work decides the result. Helpers such as setDHCPLocked, setDNS
 * and setLink take no lock, so they can run inside a sequence.
 */
#include "network/network_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "network/checks.h"
#include "network/runner.h"
#include "optimization/timings.h"

namespace sonarch::network {

namespace {

using base::Logf;

void pause(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

// killall returns once the signal is sent; a supplicant still shutting down holds the interface and its
// control socket, and a new one started then fails. Waits (bounded) until none is left.
void waitUntilGone(const char* comm, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the system time is changed, as may happen once a
  // network comes up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool found = false;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        // Only the numeric entries of /proc are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/comm");
        std::string name;
        // A process may end between the listing and this read; the failed read then counts as
        // gone. The kernel cuts comm to 15 characters, and "wpa_supplicant" has 14, so a full
        // comparison works.
        if (std::getline(in, name) && name == comm) {
          found = true;
          break;
        }
      }
      ::closedir(d);
    }
    // Tested after the scan, so even a zero limit looks once. Running out of time is not reported,
    // and the caller simply goes on.
    if (!found || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

const optimization::Timings& timings() { return optimization::GetTimings(); }

std::string safe(const std::string& s) { return base::EscapeForLog(s); }

// Why the clearing steps before a change may fail without stopping it.
constexpr const char* kNoneRunning = "there may be none running";
constexpr const char* kNoLease = "there may be no lease to release";
constexpr const char* kTheAddFails = "a flush that failed shows in the address add after it";

}  // namespace

NetworkManager& GetManager() {
  static NetworkManager* m = new NetworkManager();  // never destroyed
  return *m;
}

const NetworkPaths& GetNetworkPaths() {
  static const NetworkPaths p;
  return p;
}

// Builds a pattern for pkill -f, which matches whole command lines. For eth0.1 it ends in "
// eth0\.1$", which fits "/sbin/dhclient -v eth0.1" but not a client for eth0. The leading "^"
// keeps out commands that only mention dhclient, such as the sudo and pkill carrying this very
// pattern. Only the dot is escaped, so the name must be checked beforehand.
std::string DhclientPattern(const std::string& iface) {
  std::string name;
  for (char c : iface) {
    if (c == '.') name += '\\';
    name += c;
  }
  return "^([^ ]*/)?dhclient( [^ ]+)* " + name + "$";
}

// Only a failure to list the links fails the call; other look-ups that fail leave their fields
// unfilled.
base::Result<std::vector<NetworkInterface>> NetworkManager::GetInterfaces() {
  std::unique_lock lk(mu);
  auto list = runTool({"ip", "-br", "link"}, Capture::Stdout);
  if (!list) return list.error();
  std::vector<NetworkInterface> out;
  for (auto& [name, status] : ParseLinkList(*list)) {
    NetworkInterface ni;
    ni.Name = name;
    ni.Status = status;
    ni.Type = InterfaceType(name);
    // A name that fails the check is still listed, but it never reaches a command line or the
    // sysfs path.
    if (CheckInterfaceName(name).ok()) {
      auto mac = runTool({"cat", "/sys/class/net/" + name + "/address"}, Capture::Stdout);
      if (mac) ni.MAC = std::string(base::Trim(*mac, base::kWhiteSpace));
      auto addr = runTool({"ip", "-4", "addr", "show", name}, Capture::Stdout);
      // Output printed before a failure is parsed as well.
      std::tie(ni.IP, ni.Mask) = ParseInetAddress(addr ? *addr : addr.error().output());
      auto route = runTool({"ip", "route", "show", "default", "dev", name}, Capture::Stdout);
      if (route) ni.Gateway = ParseGateway(*route);
    }
    // The resolver file applies to the whole system, so the same servers appear on every
    // interface.
    if (auto dns = getDNS()) ni.DNS = *dns;
    out.push_back(std::move(ni));
  }
  return out;
}

base::Result<std::string> NetworkManager::getDNS() {
  const std::string& path = GetNetworkPaths().resolvConf;
  std::ifstream in(path);
  if (!in) return base::PathError("open", path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseNameservers(ss.str());
}

base::Result<IPConfig> NetworkManager::GetIPConfig(const std::string& iface) {
  if (auto e = CheckInterfaceName(iface)) return e;
  auto addr = runTool({"ip", "-4", "addr", "show", iface}, Capture::Stdout);
  if (!addr) return addr.error();
  IPConfig c;
  // ip prints "dynamic" for an address with a limited lifetime, as a DHCP lease has. Anything else
  // counts as static, including an interface without an address. IP is filled only in static mode.
  if (addr->find("dynamic") != std::string::npos) {
    c.Mode = "dhcp";
  } else {
    c.Mode = "static";
    c.IP = ParseInetAddress(*addr).first;
  }
  auto route = runTool({"ip", "route", "show", "default", "dev", iface}, Capture::Stdout);
  if (route) c.Gateway = ParseGateway(*route);
  if (auto dns = getDNS()) c.DNS = *dns;
  return c;
}

// The caller must hold changeMu_ and have checked the name. The old client is stopped first so
// that it can't compete with the new one for the interface.
base::Error NetworkManager::setDHCPLocked(const std::string& iface) {
  Logf("Setting DHCP for interface {}", iface);
  base::IgnoreError(runTool(sudo({"pkill", "-f", DhclientPattern(iface)}), Capture::None), kNoneRunning);
  base::IgnoreError(runTool(sudo({"dhclient", "-r", iface}), Capture::None), kNoLease);
  // Gives the release time to take effect before a new lease is requested.
  pause(timings().dhcpReleasePause);
  // "-v" makes dhclient print its progress, which is captured for the log if it fails.
  auto r = runTool(sudo({"dhclient", "-v", iface}), Capture::Combined);
  if (!r) {
    Logf("DHCP failed: {}, output: {}", r.error(), r.error().output());
    return r.error();
  }
  Logf("DHCP configured successfully for {}", iface);
  return {};
}

base::Error NetworkManager::SetDHCP(const std::string& iface) {
  if (auto e = CheckInterfaceName(iface)) return e;
  std::lock_guard lk(changeMu_);
  return setDHCPLocked(iface);
}

base::Error NetworkManager::RenewDHCP(const std::string& iface) {
  if (auto e = CheckInterfaceName(iface)) return e;
  std::lock_guard lk(changeMu_);
  Logf("Renewing DHCP for interface {}", iface);
  // Here the lease is released before the running client is killed; setDHCPLocked then stops the
  // client, releases again and asks for a new lease.
  base::IgnoreError(runTool(sudo({"dhclient", "-r", iface}), Capture::None), kNoLease);
  pause(timings().dhcpReleasePause);
  return setDHCPLocked(iface);
}

base::Error NetworkManager::SetStaticIP(const std::string& iface, const std::string& ip, const std::string& netmask,
                                        const std::string& gateway, const std::string& dns) {
  // Everything is checked before the flush: a refused value must leave the old address in place.
  if (auto e = CheckStaticIP(iface, ip, netmask, gateway, dns)) return e;
  // Reading the value without a test relies on CheckStaticIP having accepted the netmask. A mask
  // with 24 leading one bits gives "24".
  const std::string prefix = *NetmaskPrefix(netmask);
  std::lock_guard lk(changeMu_);
  Logf("Setting static IP for interface {}: {}/{}, gateway {}", iface, ip, netmask, gateway);
  base::IgnoreError(runTool(sudo({"ip", "addr", "flush", "dev", iface}), Capture::None), kTheAddFails);
  auto add = runTool(sudo({"ip", "addr", "add", ip + "/" + prefix, "dev", iface}), Capture::Combined);
  if (!add) {
    Logf("Failed to add IP address: {}, output: {}", add.error(), add.error().output());
    return add.error();
  }
  // The link must be up before the gateway is added, as the kernel refuses a route through an
  // interface that is down.
  base::IgnoreError(runTool(sudo({"ip", "link", "set", iface, "up"}), Capture::None),
                    "the address is set; a link that stays down is the interface's own state");
  base::IgnoreError(runTool(sudo({"ip", "route", "del", "default", "dev", iface}), Capture::None),
                    "there may be no default route to remove");
  // With an empty gateway the interface ends up without a default route, since the old one was
  // just removed. From here on failures are only warnings, because the address is already set.
  if (!gateway.empty()) {
    auto gw = runTool(sudo({"ip", "route", "add", "default", "via", gateway, "dev", iface}), Capture::Combined);
    if (!gw) {
      Logf("Warning: failed to add gateway: {}, output: {}", gw.error(), gw.error().output());
    } else {
      Logf("Gateway {} added successfully", gateway);
    }
  }
  if (!dns.empty()) {
    if (auto e = setDNS(dns)) Logf("Warning: failed to set DNS: {}", e);
  }
  Logf("Static IP configured successfully for {}", iface);
  return {};
}

// Must run under changeMu_, as SetStaticIP does: the temporary file has one fixed path, and two
// calls at once would share it.
base::Error NetworkManager::setDNS(const std::string& servers) {
  if (auto e = CheckDNSList(servers)) return e;
  const NetworkPaths& p = GetNetworkPaths();
  if (auto e = base::WriteNewFile(p.tmpResolv, ResolverFile(servers), 0644, kFreshFile)) return e;
  // cp writes into the existing file, so a link at that path is followed and the file keeps its
  // owner and mode. A rename would replace it.
  return runTool(sudo({"cp", p.tmpResolv, p.resolvConf}), Capture::None).error();
}

base::Error NetworkManager::setLink(const std::string& iface, const char* state) {
  if (auto e = CheckInterfaceName(iface)) return e;
  return runTool(sudo({"ip", "link", "set", iface, state}), Capture::None).error();
}

// These take no lock, which lets the WiFi methods call SetInterfaceUp and SetInterfaceDown while
// holding changeMu_.
base::Error NetworkManager::SetInterfaceUp(const std::string& iface) { return setLink(iface, "up"); }
base::Error NetworkManager::SetInterfaceDown(const std::string& iface) { return setLink(iface, "down"); }

base::Result<std::vector<WiFiNetwork>> NetworkManager::ScanWiFiNetworks(const std::string& iface) {
  if (auto e = CheckInterfaceName(iface)) return e;
  // Keeps a scan from running in the middle of a connect or disconnect.
  std::lock_guard lk(changeMu_);
  base::IgnoreError(SetInterfaceUp(iface), "the scan reports a down interface itself");
  // Scanning visits many channels, so it gets a time limit of its own.
  auto scan = runTool(sudo({"iwlist", iface, "scan"}), Capture::Stdout, timings().wifiScanTimeout);
  if (!scan) {
    Logf("Error scanning WiFi: {}", scan.error());
    return scan.error();
  }
  return ParseIwlistScan(*scan);
}

base::Error NetworkManager::ConnectToWiFi(const std::string& iface, const std::string& ssid,
                                          const std::string& password, const std::string& country) {
  if (auto e = CheckWiFiConnect(iface, ssid, password, country)) return e;
  std::lock_guard lk(changeMu_);
  Logf("Connecting to WiFi: {} on {}", safe(ssid), iface);
  if (!country.empty()) {
    base::IgnoreError(runTool(sudo({"iw", "reg", "set", country}), Capture::None),
                      "the driver's own region still lets it connect");
  }
  const std::string& conf = GetNetworkPaths().supplicantConf;
  // Written before the old supplicant is stopped, so a failed write leaves the current connection
  // running. Mode 0600 because the file holds the password.
  if (auto e = base::WriteNewFile(conf, SupplicantConfig(ssid, password), 0600, kFreshFile)) return e;
  // This stops supplicants by name, including those serving other interfaces.
  base::IgnoreError(runTool(sudo({"killall", "wpa_supplicant"}), Capture::None), kNoneRunning);
  waitUntilGone("wpa_supplicant", timings().wifiStopWait);
  pause(timings().wifiRestartPause);
  // The supplicant's own output stays unread: its parse errors quote the passphrase.
  if (auto e = runTool(sudo({"wpa_supplicant", "-B", "-i", iface, "-c", conf}), Capture::None).error()) return e;
  base::IgnoreError(runTool(sudo({"dhclient", "-r", iface}), Capture::None), kNoLease);
  base::IgnoreError(runTool(sudo({"dhclient", iface}), Capture::None), "success means the supplicant started");
  base::IgnoreError(SetInterfaceUp(iface), "success means the supplicant started");
  Logf("Connected to WiFi: {}", safe(ssid));
  return {};
}

// Once the name is accepted this always reports success, since each step is best effort. The
// interface is left down, and ConnectToWiFi or SetInterfaceUp brings it up again.
base::Error NetworkManager::DisconnectWiFi(const std::string& iface) {
  if (auto e = CheckInterfaceName(iface)) return e;
  std::lock_guard lk(changeMu_);
  Logf("Disconnecting WiFi from {}", iface);
  base::IgnoreError(runTool(sudo({"killall", "wpa_supplicant"}), Capture::None), kNoneRunning);
  base::IgnoreError(runTool(sudo({"ip", "addr", "flush", "dev", iface}), Capture::None),
                    "only the input check fails a disconnect");
  base::IgnoreError(SetInterfaceDown(iface), "only the input check fails a disconnect");
  Logf("WiFi disconnected from {}", iface);
  return {};
}

std::pair<bool, std::string> NetworkManager::GetWiFiStatus(const std::string& iface) {
  // An Error converts to true when it holds a refusal. A bad name and a failed iwconfig, as on a
  // wired interface, both read as "not connected".
  if (CheckInterfaceName(iface)) return {false, ""};
  auto r = runTool({"iwconfig", iface}, Capture::Stdout);
  if (!r) return {false, ""};
  return ParseIwconfig(*r);
}

}  // namespace sonarch::network
