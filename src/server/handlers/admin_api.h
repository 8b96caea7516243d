#pragma once
// Endpoints of system administration: network interfaces and Wi-Fi, disks, clock and time zone. Input
// the managers refuse is answered 400, any other failure of a tool 500.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/http.h"

namespace sonarch::handlers {

using server::Request;
using server::ResponseWriter;

void HandleNetworkInterfaces(ResponseWriter& w, Request& r);
void HandleInterfaceControl(ResponseWriter& w, Request& r);
void HandleWiFiScan(ResponseWriter& w, Request& r);
void HandleWiFiConnect(ResponseWriter& w, Request& r);
void HandleWiFiDisconnect(ResponseWriter& w, Request& r);
void HandleWiFiStatus(ResponseWriter& w, Request& r);
void HandleIPConfig(ResponseWriter& w, Request& r);
void HandleSetDHCP(ResponseWriter& w, Request& r);
void HandleSetStaticIP(ResponseWriter& w, Request& r);
void HandleRenewDHCP(ResponseWriter& w, Request& r);

void HandleGetDisks(ResponseWriter& w, Request& r);
void HandleMountDisk(ResponseWriter& w, Request& r);
void HandleUnmountDisk(ResponseWriter& w, Request& r);
void HandleFormatDisk(ResponseWriter& w, Request& r);
void HandleGetMountConfigs(ResponseWriter& w, Request& r);
void HandleAutoMount(ResponseWriter& w, Request& r);

void HandleTimeSettings(ResponseWriter& w, Request& r);
void HandleTimeSync(ResponseWriter& w, Request& r);

// A request body of one JSON object: the named text and flag members (missing or null: "" and false).
// Nothing when the body is not such an object or a member has another type.
struct AdminBody {
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flag;
  const std::string& operator[](const std::string& k) const { return text.at(k); }
};
// A list reply: always a JSON array of the records' objects.
template <typename T>
base::Json ToJsonArray(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const auto& i : items) out.push_back(i.ToJson());
  return out;
}

std::optional<AdminBody> DecodeAdminBody(const std::string& body, const std::vector<std::string>& texts,
                                         const std::vector<std::string>& flags = {});

}  // namespace sonarch::handlers
