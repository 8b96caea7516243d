#pragma once
// The appliance's front to the system's network tools: interfaces, addressing, DNS and Wi-Fi. It keeps
// no network state; every answer is read fresh and every change is a tool run.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "network/parse.h"

namespace sonarch::network {

class NetworkManager {
 public:
  base::Result<std::vector<NetworkInterface>> GetInterfaces();
  base::Result<std::string> getDNS();
  base::Result<IPConfig> GetIPConfig(const std::string& iface);
  base::Error SetDHCP(const std::string& iface);
  base::Error RenewDHCP(const std::string& iface);
  base::Error SetStaticIP(const std::string& iface, const std::string& ip, const std::string& netmask,
                          const std::string& gateway, const std::string& dns);
  base::Error setDNS(const std::string& servers);
  base::Error SetInterfaceUp(const std::string& iface);
  base::Error SetInterfaceDown(const std::string& iface);

  base::Result<std::vector<WiFiNetwork>> ScanWiFiNetworks(const std::string& iface);
  base::Error ConnectToWiFi(const std::string& iface, const std::string& ssid, const std::string& password,
                            const std::string& country);
  base::Error DisconnectWiFi(const std::string& iface);
  std::pair<bool, std::string> GetWiFiStatus(const std::string& iface);

 private:
  base::Error setDHCPLocked(const std::string& iface);
  base::Error setLink(const std::string& iface, const char* state);

  std::shared_mutex mu;  // listings
  // Changes of the network configuration, one at a time: two joins would stop each other's supplicant,
  // a flush could land between another change's steps. Listings never wait for it.
  std::mutex changeMu_;
};

NetworkManager& GetManager();

// Where the resolver configuration and the supplicant file are prepared and installed; tests only.
struct NetworkPaths {
  std::string tmpResolv = "/tmp/resolv.conf";
  std::string resolvConf = "/etc/resolv.conf";
  std::string supplicantConf = "/tmp/wpa_supplicant.conf";
};
const NetworkPaths& GetNetworkPaths();

// How files in a shared temporary directory are replaced: the old entry is removed, the new one
// created with O_EXCL|O_NOFOLLOW (a planted link is never followed) and given exactly its mode.
inline constexpr base::NewFileOptions kFreshFile{.replace = true, .chmod = true, .removeOnError = false};

// The pkill pattern that matches the DHCP client of this interface alone.
std::string DhclientPattern(const std::string& iface);

}  // namespace sonarch::network
