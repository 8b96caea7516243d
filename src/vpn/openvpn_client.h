#pragma once
// The OpenVPN client: one outbound tunnel run by the system's openvpn (through sudo) on the operator's
// configuration file, watched on "tun0", reconnected after a loss and restored after an unclean end of
// the process. One process-wide instance, reached through GetOpenVPNClient.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/process.h"
#include "vpn/tunnel.h"
#include "vpn/vpn_util.h"

namespace sonarch::vpn {

class OpenVPNClient : public Tunnel {
 public:
  // `runner` runs the status and clean-up tools (the default runs them for real).
  explicit OpenVPNClient(ToolRunner runner = nullptr);
  OpenVPNClient(const OpenVPNClient&) = delete;
  OpenVPNClient& operator=(const OpenVPNClient&) = delete;

  void RestoreState();
  base::Error Start() override;
  base::Error Stop() override;
  base::Error Reconnect();
  bool IsConnected() override;
  bool IsEnabled() override;
  std::string ConnectionIP() override;
  bool TestConnectivity() override { return IsConnected(); }
  base::Error UpdateConfig(bool enabled, const std::string& configPath, const std::string& authUser,
                           const std::string& authPassword);
  // "auth_user", "config_path", "connected", "connection_ip", "enabled" (map-built).
  base::Json GetStatus();

  // The steps below are public for the tests.
  base::Result<std::string> createTempConfig(const std::string& credentialsPath);
  void parseOutput(std::string_view chunk);
  void updateConnectionStatus();
  // Held values, for tests (under the read lock).
  std::string authPassword();

 private:
  base::Error start(uint64_t epoch);
  base::Error reconnect(uint64_t epoch);
  void stopOpenVPN();  // caller holds the write lock
  void readOutput(std::shared_ptr<base::Process> launcher);
  void monitorConnection(std::shared_ptr<StopSignal> stop);
  void periodicHealthCheck(std::shared_ptr<StopSignal> stop, uint64_t epoch);
  void storeWasRunning(bool running);
  std::string masked(std::string text);

  ToolRunner run_;
  DelayedWork delayed_;

  std::shared_mutex mu_;  // guards every field below
  bool Enabled = false;
  std::string ConfigPath;
  std::string AuthUser;
  std::string AuthPassword;
  bool Connected = false;
  std::string ConnectionIP_;
  std::shared_ptr<base::Process> cmd_;
  std::shared_ptr<StopSignal> stopChan_;
  bool started_ = false;
};

OpenVPNClient* GetOpenVPNClient();

// "auth-user-pass <path>": a path with a blank, '"' or '\' in escaped double quotes.
std::string AuthUserPassLine(const std::string& credentialsPath);

}  // namespace sonarch::vpn
