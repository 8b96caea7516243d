// Network interfaces, addressing, DNS and Wi-Fi.

#include "base/json.h"
#include "network/checks.h"
#include "network/network_manager.h"
#include "server/handlers/admin_api.h"
#include "server/handlers/common.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

using base::Json;

void sendStatus(ResponseWriter& w, const char* word) { server::sendJSONResponse(w, 200, Json{{"status", word}}); }

// The refusal of a check (400), else the operation's failure (500), else the status word.
void answer(ResponseWriter& w, const base::Error& refused, const std::function<base::Error()>& op, const char* word) {
  if (refused) {
    server::sendJSONError(w, refused.message(), 400);
    return;
  }
  if (auto err = op()) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  sendStatus(w, word);
}

// When this returns nothing the 400 reply has already been sent, so the caller must return without
// writing another.
std::optional<AdminBody> body(ResponseWriter& w, Request& r, const std::vector<std::string>& texts) {
  auto b = DecodeAdminBody(r.body, texts);
  if (!b) server::sendJSONError(w, "Invalid request body", 400);
  return b;
}

// The query "interface", or the 400 answer.
std::optional<std::string> interfaceParam(ResponseWriter& w, Request& r) {
  std::string name = r.queryValue("interface");
  if (name.empty()) {
    server::sendJSONError(w, "Interface required", 400);
    return std::nullopt;
  }
  // A missing name and a malformed one are both answered 400, but with different texts. Past this
  // check the callers can hand the name to the manager without checking it again.
  if (auto e = network::CheckInterfaceName(name)) {
    server::sendJSONError(w, e.message(), 400);
    return std::nullopt;
  }
  return name;
}

}  // namespace

void HandleNetworkInterfaces(ResponseWriter& w, Request&) {
  auto list = network::GetManager().GetInterfaces();
  if (!list) {
    server::sendJSONError(w, list.error().message(), 500);
    return;
  }
  server::sendJSONResponse(w, 200, ToJsonArray(*list));
}

void HandleInterfaceControl(ResponseWriter& w, Request& r) {
  auto b = body(w, r, {"interface", "action"});
  if (!b) return;
  const std::string& action = (*b)["action"];
  if (action != "up" && action != "down") {
    server::sendJSONError(w, "Invalid action", 400);
    return;
  }
  const std::string& iface = (*b)["interface"];
  answer(
      w, network::CheckInterfaceName(iface),
      [&] {
        auto& m = network::GetManager();
        return action == "up" ? m.SetInterfaceUp(iface) : m.SetInterfaceDown(iface);
      },
      "ok");
}

void HandleWiFiScan(ResponseWriter& w, Request& r) {
  auto iface = interfaceParam(w, r);
  if (!iface) return;
  // A scan may take a while and its reply is written afterwards, so the deadline is lifted first,
  // though only once the interface name has been accepted.
  w.liftWriteDeadline();
  auto list = network::GetManager().ScanWiFiNetworks(*iface);
  if (!list) {
    server::sendJSONError(w, list.error().message(), 500);
    return;
  }
  server::sendJSONResponse(w, 200, ToJsonArray(*list));
}

void HandleWiFiConnect(ResponseWriter& w, Request& r) {
  auto b = body(w, r, {"interface", "ssid", "password", "country"});
  if (!b) return;
  w.liftWriteDeadline();
  answer(
      w, network::CheckWiFiConnect((*b)["interface"], (*b)["ssid"], (*b)["password"], (*b)["country"]),
      [&] {
        return network::GetManager().ConnectToWiFi((*b)["interface"], (*b)["ssid"], (*b)["password"], (*b)["country"]);
      },
      "connected");
}

void HandleWiFiDisconnect(ResponseWriter& w, Request& r) {
  auto b = body(w, r, {"interface"});
  if (!b) return;
  answer(
      w, network::CheckInterfaceName((*b)["interface"]),
      [&] { return network::GetManager().DisconnectWiFi((*b)["interface"]); }, "disconnected");
}

void HandleWiFiStatus(ResponseWriter& w, Request& r) {
  auto iface = interfaceParam(w, r);
  if (!iface) return;
  // The status comes as a plain pair with no error beside it, so once the interface name is
  // accepted the answer is 200, connected or not.
  auto [connected, ssid] = network::GetManager().GetWiFiStatus(*iface);
  server::sendJSONResponse(w, 200, sorted(Json{{"ssid", ssid}, {"connected", connected}}));
}

void HandleIPConfig(ResponseWriter& w, Request& r) {
  auto iface = interfaceParam(w, r);
  if (!iface) return;
  auto c = network::GetManager().GetIPConfig(*iface);
  if (!c) {
    server::sendJSONError(w, c.error().message(), 500);
    return;
  }
  server::sendJSONResponse(w, 200, c->ToJson());
}

void HandleSetDHCP(ResponseWriter& w, Request& r) {
  auto b = body(w, r, {"interface"});
  if (!b) return;
  w.liftWriteDeadline();
  answer(
      w, network::CheckInterfaceName((*b)["interface"]),
      [&] { return network::GetManager().SetDHCP((*b)["interface"]); }, "dhcp_set");
}

void HandleRenewDHCP(ResponseWriter& w, Request& r) {
  auto b = body(w, r, {"interface"});
  if (!b) return;
  w.liftWriteDeadline();
  answer(
      w, network::CheckInterfaceName((*b)["interface"]),
      [&] { return network::GetManager().RenewDHCP((*b)["interface"]); }, "dhcp_renewed");
}

void HandleSetStaticIP(ResponseWriter& w, Request& r) {
  auto b = body(w, r, {"interface", "ip", "netmask", "gateway", "dns"});
  if (!b) return;
  if ((*b)["ip"].empty()) {
    server::sendJSONError(w, "IP address required", 400);
    return;
  }
  const auto& v = *b;
  answer(
      w, network::CheckStaticIP(v["interface"], v["ip"], v["netmask"], v["gateway"], v["dns"]),
      [&] { return network::GetManager().SetStaticIP(v["interface"], v["ip"], v["netmask"], v["gateway"], v["dns"]); },
      "static_ip_set");
}

}  // namespace sonarch::handlers
