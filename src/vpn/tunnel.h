#pragma once
// What the VPN manager needs of a client; both clients provide it.

#include <string>

#include "base/error.h"

namespace sonarch::vpn {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual base::Error Start() = 0;
  virtual base::Error Stop() = 0;
  virtual bool IsConnected() = 0;
  // The operator's switch (`Enabled`).
  virtual bool IsEnabled() = 0;
  virtual std::string ConnectionIP() = 0;
  // Whether traffic passes: the probe pings of WireGuard; OpenVPN answers IsConnected.
  virtual bool TestConnectivity() = 0;
};

}  // namespace sonarch::vpn
