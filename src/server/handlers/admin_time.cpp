// Clock and time zone settings.

#include "base/json.h"
#include "base/log.h"
#include "database/database.h"
#include "network/checks.h"
#include "network/clock.h"
#include "server/handlers/admin_api.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

using base::Json;

// A failed read, a missing key and a stored empty string all give the fallback.
std::string settingOr(const char* key, const char* fallback) {
  auto v = database::GetDB()->GetSetting(key);
  return v && !v->empty() ? *v : std::string(fallback);
}

// Defaults appear in the reply without being stored: with no saved mode the client sees "ntp"
// while the database stays as it was.
void getSettings(ResponseWriter& w) {
  std::map<std::string, std::string> reply{
      {"time_mode", settingOr("time_mode", "ntp")},
      {"ntp_server", settingOr("ntp_server", network::kDefaultNTPServer)},
      {"timezone", settingOr("timezone", "Europe/Moscow")},
      {"system_time", network::dateTimeText(std::chrono::system_clock::now(), false)},
      {"utc_time", network::dateTimeText(std::chrono::system_clock::now(), true)},
      {"utc_offset", network::getTimezoneOffset()},
  };
  server::sendJSONResponse(w, 200, base::ObjectFromMap(reply));
}

void postSettings(ResponseWriter& w, Request& r) {
  auto b = DecodeAdminBody(r.body, {"time_mode", "ntp_server", "timezone", "date_time"});
  if (!b) return server::sendJSONError(w, "Invalid request body", 400);
  const std::string& mode = (*b)["time_mode"];
  const std::string& server = (*b)["ntp_server"];
  const std::string& zone = (*b)["timezone"];
  const std::string& dateTime = (*b)["date_time"];
  if (auto e = network::CheckNTPServer(server)) return server::sendJSONError(w, e.message(), 400);
  for (const char* key : {"time_mode", "ntp_server", "timezone"}) {
    if (!(*b)[key].empty())
      base::IgnoreError(database::GetDB()->SetSetting(key, (*b)[key]), "the clock change still applies");
  }
  w.liftWriteDeadline();
  base::Error err;
  if (mode == "ntp") {
    err = network::syncWithNTP(server);
  } else if (!dateTime.empty()) {
    err = network::setSystemTime(dateTime, zone);
  }
  if (err) return server::sendJSONError(w, err.message(), 500);
  if (!zone.empty()) {
    if (auto e = network::setTimezone(zone)) {
      base::Logf("Warning: failed to set timezone: {}", base::EscapeForLog(e.message()));
    }
  }
  server::sendJSONResponse(w, 200, Json{{"status", "ok"}});
}

}  // namespace

void HandleTimeSettings(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET", "POST"})) return;
  if (r.method == "GET") return getSettings(w);
  postSettings(w, r);
}

void HandleTimeSync(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  w.liftWriteDeadline();
  // Uses the saved server, or the default when none is saved; the request body is not read.
  if (auto e = network::syncWithNTP(settingOr("ntp_server", network::kDefaultNTPServer))) {
    return server::sendJSONError(w, e.message(), 500);
  }
  server::sendJSONResponse(w, 200, Json{{"status", "synced"}});
}

}  // namespace sonarch::handlers
