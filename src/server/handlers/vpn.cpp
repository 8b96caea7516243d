// The VPN endpoints: settings, status, start and stop of the OpenVPN client, the WireGuard client and
// the VPN manager. Replies are map-built objects.

#include <limits>
#include <map>

#include "base/json.h"
#include "base/log.h"
#include "base/vformat.h"
#include "server/handlers/common.h"
#include "server/handlers/vpn_api.h"
#include "server/reply.h"
#include "vpn/openvpn_client.h"
#include "vpn/vpn_manager.h"
#include "vpn/vpn_util.h"
#include "vpn/wireguard_client.h"

namespace sonarch::handlers {

namespace {

using base::Json;

// Stands for a stored secret in the replies; postOpenVPNSettings recognises it and leaves the
// password alone.
constexpr const char* kMasked = "********";

void reply(ResponseWriter& w, std::map<std::string, Json> m) {
  server::sendJSONResponse(w, 200, base::ObjectFromMap(m));
}

using vpn::Setting;
using vpn::StoreSetting;

// A JSON object body; nullopt otherwise. The WireGuard body decodes like a record, where null is an
// empty one; the OpenVPN and default-VPN settings take only an object.
std::optional<Json> objectBody(const Request& r, bool nullIsEmpty = false) {
  BodyReader in(r.body, nullIsEmpty ? server::NullBody::Empty : server::NullBody::Refuse);
  if (!in.ok()) return std::nullopt;
  // The result owns its object, so it stays valid after the local reader is gone.
  return in.object();
}

void invalidBody(ResponseWriter& w) { server::sendJSONError(w, "Invalid request body", 400); }

// Start and stop replies of a client.
void startReply(ResponseWriter& w, vpn::Tunnel& c) {
  // Start runs within the request, and its error text becomes the 500 message. The connected flag
  // is read afterwards and may still be false, as "started" says only that Start gave no error.
  if (auto err = c.Start()) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  reply(w, {{"connected", c.IsConnected()}, {"status", "started"}});
}

void stopReply(ResponseWriter& w, vpn::Tunnel& c) {
  if (auto err = c.Stop()) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  reply(w, {{"status", "stopped"}});
}

void getOpenVPNSettings(ResponseWriter& w) {
  auto* c = vpn::GetOpenVPNClient();
  // The object is const, so indexing it below cannot insert a key; the status has to carry
  // "connection_ip" itself.
  const Json status = c->GetStatus();
  // The password is masked even when none is stored, so the reply does not tell whether one is
  // set.
  reply(w, {{"enabled", Setting("openvpn_enabled") == "true"},
            {"config_path", Setting("openvpn_config_path")},
            {"auth_user", Setting("openvpn_auth_user")},
            {"password", kMasked},
            {"connected", c->IsConnected()},
            {"connection_ip", status["connection_ip"]}});
}

void postOpenVPNSettings(ResponseWriter& w, Request& r) {
  auto body = objectBody(r);
  if (!body) return invalidBody(w);
  const Json& j = *body;
  // Each key counts only when it is present and of the right kind; otherwise the stored value
  // stays and the request still goes on. So {"enabled": "yes"} stores nothing.
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) {
    StoreSetting("openvpn_enabled", it->get<bool>() ? "true" : "false");
  }
  if (auto it = j.find("config_path"); it != j.end() && it->is_string()) {
    StoreSetting("openvpn_config_path", it->get<std::string>());
  }
  if (auto it = j.find("auth_user"); it != j.end() && it->is_string()) {
    StoreSetting("openvpn_auth_user", it->get<std::string>());
  }
  if (auto it = j.find("password"); it != j.end() && it->is_string()) {
    const std::string p = it->get<std::string>();
    // An empty password is ignored as well as the mask, so this request can replace a password but
    // not clear it.
    if (!p.empty() && p != kMasked) StoreSetting("openvpn_password", p);
  }
  // Read back after the stores, so the client gets a whole configuration even from a partial body:
  // {"enabled": true} alone goes out with the saved path, user and password.
  const bool enabled = Setting("openvpn_enabled") == "true";
  const std::string path = Setting("openvpn_config_path");
  // The path can come from a request, hence logSafe; the user and the password are left out of the
  // log.
  base::Logf("OpenVPN settings saved: enabled={}, config={}", base::FormatBool(enabled), logSafe(path));
  // On an error the new settings are already stored, and the 500 does not undo them.
  if (auto err = vpn::GetOpenVPNClient()->UpdateConfig(enabled, path, Setting("openvpn_auth_user"),
                                                       Setting("openvpn_password"))) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  reply(w, {{"status", "ok"}});
}

void getWireGuardSettings(ResponseWriter& w) {
  auto* c = vpn::GetWireGuardClient();
  // Unlike the OpenVPN reply, the values come from the client's own configuration and not from
  // single settings. A key is masked only when it is set, so "" tells the caller that there is
  // none.
  const vpn::WireGuardConfig cfg = c->Config();
  const Json status = c->GetStatus();
  reply(w, {{"enabled", cfg.Enabled},
            {"interface", cfg.Interface},
            {"private_key", cfg.PrivateKey.empty() ? "" : kMasked},
            {"address", cfg.Address},
            {"dns", cfg.DNS},
            {"mtu", cfg.MTU},
            {"peer_public_key", cfg.PeerPublicKey},
            {"peer_preshared_key", cfg.PeerPresharedKey.empty() ? "" : kMasked},
            {"peer_allowed_ips", cfg.PeerAllowedIPs},
            {"peer_endpoint", cfg.PeerEndpoint},
            {"peer_persistent_keepalive", cfg.PeerPersistentKeepalive},
            {"connected", c->IsConnected()},
            {"connection_ip", status["connection_ip"]}});
}

// The eleven keys, decoded strictly (a value of the wrong kind fails the body).
bool decodeWireGuard(const Json& j, vpn::WireGuardConfig& c) {
  // The fields are emptied first, so an absent key means "", 0 or off and neither a default nor
  // the saved value: {"interface": "wg0"} alone decodes with an MTU of 0 and no peer.
  c = vpn::WireGuardConfig{};
  c.Interface.clear();
  c.PeerAllowedIPs.clear();
  c.MTU = 0;
  c.PeerPersistentKeepalive = 0;
  return BodyReader(j)
      .flag("enabled", c.Enabled)
      .text("interface", c.Interface)
      .text("private_key", c.PrivateKey)
      .text("address", c.Address)
      .text("dns", c.DNS)
      .integer("mtu", c.MTU)
      .text("peer_public_key", c.PeerPublicKey)
      .text("peer_preshared_key", c.PeerPresharedKey)
      .text("peer_allowed_ips", c.PeerAllowedIPs)
      .text("peer_endpoint", c.PeerEndpoint)
      .integer("peer_persistent_keepalive", c.PeerPersistentKeepalive)
      .ok();
}

void postWireGuardSettings(ResponseWriter& w, Request& r) {
  auto body = objectBody(r, true);
  vpn::WireGuardConfig c;
  // The body test must come first, as an empty optional may not be dereferenced. A JSON null body
  // arrives here as an empty object and decodes to empty fields, which the next check then judges.
  if (!body || !decodeWireGuard(*body, c)) return invalidBody(w);
  // Every value that would reach the peer file or a command is checked first; a bad one stores nothing.
  if (const std::string bad = vpn::InvalidWireGuardValue(c, true); !bad.empty()) {
    base::Logf("WireGuard settings refused: invalid {}", bad);
    server::sendJSONError(w, "Invalid " + bad, 400);
    return;
  }
  // Only the enabled flag is stored here; the other values travel in the configuration given to
  // UpdateConfig.
  StoreSetting("wireguard_enabled", c.Enabled ? "true" : "false");
  base::Logf("WireGuard settings saved: enabled={}, interface={}", base::FormatBool(c.Enabled), logSafe(c.Interface));
  if (auto err = vpn::GetWireGuardClient()->UpdateConfig(c)) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  reply(w, {{"status", "ok"}});
}

}  // namespace

void HandleOpenVPNSettings(ResponseWriter& w, Request& r) {
  // On false the handler sends nothing itself and relies on requireMethod to have replied. After
  // this line anything but GET is a POST.
  if (!server::requireMethod(w, r, {"GET", "POST"})) return;
  if (r.method == "GET") return getOpenVPNSettings(w);
  postOpenVPNSettings(w, r);
}

void HandleOpenVPNStatus(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  server::sendJSONResponse(w, 200, vpn::GetOpenVPNClient()->GetStatus());
}

void HandleOpenVPNStart(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  startReply(w, *vpn::GetOpenVPNClient());
}

void HandleOpenVPNStop(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  stopReply(w, *vpn::GetOpenVPNClient());
}

void HandleWireGuardSettings(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET", "POST"})) return;
  if (r.method == "GET") return getWireGuardSettings(w);
  postWireGuardSettings(w, r);
}

void HandleWireGuardStatus(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  server::sendJSONResponse(w, 200, vpn::GetWireGuardClient()->GetStatus());
}

void HandleWireGuardStart(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  startReply(w, *vpn::GetWireGuardClient());
}

void HandleWireGuardStop(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  stopReply(w, *vpn::GetWireGuardClient());
}

void HandleVPNSettings(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET", "POST"})) return;
  if (r.method == "GET") {
    reply(w, {{"default_vpn", Setting("vpn_default")}});
    return;
  }
  auto body = objectBody(r);
  if (!body) return invalidBody(w);
  // A missing or non-text value changes nothing and still gets "ok"; an empty string is stored and
  // passed on like any other.
  if (auto it = body->find("default_vpn"); it != body->end() && it->is_string()) {
    const std::string type = it->get<std::string>();
    // The setting and the manager are updated together, so the saved choice and the one in use
    // agree.
    StoreSetting("vpn_default", type);
    vpn::GetVPNManager()->SetDefaultVPN(type);
  }
  reply(w, {{"status", "ok"}});
}

void HandleVPNStatus(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  server::sendJSONResponse(w, 200, vpn::GetVPNManager()->GetStatus());
}

void HandleVPNStart(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  vpn::GetVPNManager()->StartDefaultVPN();
  // The reply is fixed: no result is taken from StartDefaultVPN, so the outcome has to be read
  // from the VPN status endpoint.
  reply(w, {{"status", "started"}});
}

void HandleVPNStop(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  vpn::GetVPNManager()->StopAll();
  reply(w, {{"status", "stopped"}});
}

}  // namespace sonarch::handlers
