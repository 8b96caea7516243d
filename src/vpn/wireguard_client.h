#pragma once
// The WireGuard client: one outbound tunnel with a single peer, built with ip and wg from the peer
// configuration it writes under /etc/wireguard, watched by its transfer counters and probe pings,
// rebuilt after a loss and restored after an unclean end of the process. One process-wide instance,
// reached through GetWireGuardClient.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "vpn/tunnel.h"
#include "vpn/vpn_util.h"

namespace sonarch::vpn {

// The operator's values, as UpdateConfig takes them and the settings endpoint shows them.
struct WireGuardConfig {
  bool Enabled = false;
  std::string Interface = "wg0";
  std::string PrivateKey;
  std::string Address;
  std::string DNS;
  int MTU = 1420;
  std::string PeerPublicKey;
  std::string PeerPresharedKey;
  std::string PeerAllowedIPs = "0.0.0.0/0";
  std::string PeerEndpoint;
  int PeerPersistentKeepalive = 25;
};

// The JSON key of the first value that breaks its rule ("" when all hold). Empty texts and numbers
// of 0 or less are not checked (they keep the held value); in a request "********" keeps a held key.
std::string InvalidWireGuardValue(const WireGuardConfig& c, bool fromRequest);
// The lines of the peer configuration file that `wg setconf` reads.
std::string WireGuardConfigText(const WireGuardConfig& c);
// The allowed networks that get a route: IPv4 items other than "0.0.0.0/0".
std::vector<std::string> RoutedNetworks(const std::string& allowedIPs);

class WireGuardClient : public Tunnel {
 public:
  // `runner` runs ip, wg and ping (the default runs them for real); `configDir` holds <if>.conf.
  explicit WireGuardClient(ToolRunner runner = nullptr, std::string configDir = "/etc/wireguard");
  WireGuardClient(const WireGuardClient&) = delete;
  WireGuardClient& operator=(const WireGuardClient&) = delete;

  void LoadFromDB();
  void SaveToDB();
  base::Error Start() override;
  base::Error Stop() override;
  base::Error Reconnect();
  bool IsConnected() override;
  bool IsEnabled() override;
  std::string ConnectionIP() override;
  bool TestConnectivity() override { return testConnectivity(); }
  base::Error UpdateConfig(const WireGuardConfig& c);
  // "connected", "connection_ip", "enabled", "endpoint", "interface" (map-built).
  base::Json GetStatus();
  // The held values (keys included: callers mask them) and the live state, under the read lock.
  WireGuardConfig Config();

  bool testConnectivity();
  base::Error createWgConfig();
  base::Error startManual();
  void updateConnectionStatus();

 private:
  base::Error start(uint64_t epoch);
  base::Error reconnect(uint64_t epoch);
  void stopWireGuard();  // caller holds the write lock
  void monitorConnection(std::shared_ptr<StopSignal> stop, uint64_t epoch);
  // Whether `wg show <if>` answers: the interface is a WireGuard one, so ours to delete.
  bool isWireGuardInterface();
  base::Result<base::RunResult> wg(std::vector<std::string> args, bool combined);
  std::string masked(std::string text);
  std::string configPath() const { return configDir_ + "/" + c_.Interface + ".conf"; }

  ToolRunner run_;
  const std::string configDir_;
  DelayedWork delayed_;

  std::shared_mutex mu_;  // guards every field below
  WireGuardConfig c_;
  bool Connected = false;
  std::string ConnectionIP_;
  bool started_ = false;
  std::shared_ptr<StopSignal> stopChan_;
};

WireGuardClient* GetWireGuardClient();

}  // namespace sonarch::vpn
