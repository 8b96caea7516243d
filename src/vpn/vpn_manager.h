#pragma once
// The VPN manager: the operator's default VPN, started on request and watched every 30 s; after three
// failed checks in a row it stops that client and starts the other one. One process-wide instance,
// reached through GetVPNManager.

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/json.h"
#include "vpn/tunnel.h"
#include "vpn/vpn_util.h"

namespace sonarch::vpn {

class VPNManager {
 public:
  VPNManager(Tunnel* openvpn, Tunnel* wireguard);
  VPNManager(const VPNManager&) = delete;
  VPNManager& operator=(const VPNManager&) = delete;

  void Init();
  void SetDefaultVPN(const std::string& type);
  void StartDefaultVPN();
  void StopAll();
  // The ten keys, map-built.
  base::Json GetStatus();

  std::string DefaultVPN();
  std::string CurrentVPN();
  int FailCount();

 private:
  Tunnel* client(const std::string& type);
  void startMonitor(const std::string& type);  // caller holds the write lock
  void monitorVPN(std::string type, std::shared_ptr<StopSignal> stop, uint64_t epoch);
  void switchVPN(const std::string& failed, const std::shared_ptr<StopSignal>& monitor, uint64_t epoch);

  Tunnel* const openvpn_;
  Tunnel* const wireguard_;
  DelayedWork cancel_;  // StopAll moves its epoch on: a switch under way then starts nothing

  std::shared_mutex mu_;  // guards the fields below
  std::string DefaultVPN_ = "none";
  std::string CurrentVPN_ = "none";
  int failCount_ = 0;
  const int maxFailures_ = 3;
  bool switching_ = false;
  std::shared_ptr<StopSignal> monitor_;
};

VPNManager* GetVPNManager();

}  // namespace sonarch::vpn
