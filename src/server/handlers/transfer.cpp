// The archive-transfer endpoints. Saves store the settings and reply at once; connecting, starting
// and stopping run in tasks of their own.

#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "database/database.h"
#include "server/body_reader.h"
#include "server/ftp_server.h"
#include "server/handlers/path_policy.h"
#include "server/handlers/transfer_api.h"
#include "server/reply.h"
#include "smb/smb_client.h"
#include "smb/smb_startup.h"

namespace sonarch::handlers {

namespace {

using base::Json;
using JsonMap = std::map<std::string, Json>;

// Sent in place of a stored password, and recognised by storeText when a form posts it back
// unchanged.
constexpr const char* kMasked = "********";

// A missing key reads as "", so an unset flag compares unequal to "true" and is reported as off.
std::string setting(database::DB* db, const char* key) {
  auto v = db->GetSetting(key);
  return v ? *v : std::string();
}

// The body as a map from key to value; false, after the 400 reply, when it is not a JSON object.
bool decodeObject(server::ResponseWriter& w, const std::string& body, JsonMap* out) {
  server::BodyReader in(body, server::NullBody::Refuse);
  if (!in.ok()) {
    server::sendJSONError(w, "Invalid request body", 400);
    return false;
  }
  for (auto it = in.object().begin(); it != in.object().end(); ++it) (*out)[it.key()] = it.value();
  return true;
}

// Null means the key is absent; a key sent as JSON null gives a pointer to a null value, which the
// callers' type checks then skip. The pointer refers into the map and lasts only as long as that
// entry.
const Json* value(const JsonMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Takes only a real JSON boolean: "true" in quotes, 1 or an absent key leaves the setting as it
// was. The texts "true" and "false" are the forms the GET replies compare with.
void storeFlag(database::DB* db, const JsonMap& m, const char* key, const char* settingKey) {
  if (const Json* v = value(m, key); v && v->is_boolean())
    (void)db->SetSetting(settingKey, v->get<bool>() ? "true" : "false");
}

// A text value: `keepEmpty` stores an empty one too; a secret ignores "" and the mask.
void storeText(database::DB* db, const JsonMap& m, const char* key, const char* settingKey, bool keepEmpty,
               bool secret = false) {
  const Json* v = value(m, key);
  if (!v || !v->is_string()) return;
  const std::string s = v->get<std::string>();
  if (s.empty() && !keepEmpty) return;
  // The GET reply shows the mask instead of the password, so a form saved untouched sends it back;
  // storing it would overwrite the real password.
  if (secret && s == kMasked) return;
  (void)db->SetSetting(settingKey, s);
}

// The FTP server, with the recordings-directory policy as its check of the root at every start (a root
// may have been saved before the policy existed, or lead elsewhere through a link changed since).
server::FTPServer* ftpServer() {
  // Concurrent first requests wait in call_once, so no handler gets the server from here before
  // its root check is set.
  static std::once_flag once;
  server::FTPServer* ftp = server::GetFTPServer();
  std::call_once(once, [ftp] {
    ftp->SetRootCheck([](const std::string& root) { return AllowedRecordingsDir(root).has_value(); });
  });
  return ftp;
}

// The task can outlive the request, so it must capture by value and hold nothing of the handler's
// stack; the captured client and server pointers have to stay valid until it ends. A failed spawn
// is only logged, and the reply does not show it.
void inBackground(std::function<void()> fn) {
  if (!base::SpawnDetached(std::move(fn))) base::Logf("Cannot start a background task");
}

}  // namespace

void HandleSMBSettings(server::ResponseWriter& w, server::Request& r) {
  if (!server::requireMethod(w, r, {"GET", "POST"})) return;
  database::DB* db = database::GetDB();
  if (r.method == "GET") {
    std::map<std::string, Json> out = {
        {"enabled", setting(db, "smb_enabled") == "true"},
        {"auto_start", setting(db, "smb_auto_start") == "true"},
        {"server", setting(db, "smb_server")},
        {"port", setting(db, "smb_port")},
        {"share", setting(db, "smb_share")},
        {"workgroup", setting(db, "smb_workgroup")},
        {"username", setting(db, "smb_username")},
        {"password", kMasked},
        {"base_path", setting(db, "smb_base_path")},
    };
    server::sendJSONResponse(w, 200, base::ObjectFromMap(out));
    return;
  }
  JsonMap body;
  if (!decodeObject(w, r.body, &body)) return;
  storeFlag(db, body, "enabled", "smb_enabled");
  storeFlag(db, body, "auto_start", "smb_auto_start");
  storeText(db, body, "server", "smb_server", false);
  // Zero or a negative port is ignored and the stored one stays.
  if (std::optional<int64_t> port = server::ftpPortValue(body, "port"); port && *port > 0) {
    (void)db->SetSetting("smb_port", std::to_string(*port));
  }
  storeText(db, body, "share", "smb_share", false);
  storeText(db, body, "workgroup", "smb_workgroup", false);
  storeText(db, body, "username", "smb_username", false);
  storeText(db, body, "password", "smb_password", false, true);
  // The base path may be cleared, so "" is stored; an empty server, share, workgroup or username
  // leaves the old value.
  storeText(db, body, "base_path", "smb_base_path", true);

  smb::SMBClient* client = smb::GetSMBClient();
  // Built from the settings after all the stores above, so keys left out of the body keep their
  // saved values: {"enabled": true} alone is tried with the stored server and share.
  const smb::SMBConfig config = smb::configFromSettings(*db);
  (void)client->UpdateConfig(config);
  const bool connected = client->IsConnected();
  // Only a mismatch between the wish and the state starts a task; an enabled client that is
  // already connected just gets the new configuration.
  if (config.Enabled && !connected) {
    inBackground([client] {
      if (base::Error err = client->Start()) base::Logf("SMB start after a settings save: {}", err.message());
    });
  } else if (!config.Enabled && connected) {
    inBackground([client] { (void)client->Stop(); });
  }
  // Reports that the save was handled; the connection may still be pending or fail, which the
  // status endpoint shows later.
  server::sendJSONResponse(w, 200, Json{{"status", "ok"}});
}

void HandleSMBStatus(server::ResponseWriter& w, server::Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  smb::SMBClient* client = smb::GetSMBClient();
  const bool connected = client->IsConnected();
  const bool enabled = client->GetConfig().Enabled;
  server::sendJSONResponse(w, 200, Json{{"connected", connected}, {"enabled", enabled}});
}

void HandleFTPSettings(server::ResponseWriter& w, server::Request& r) {
  if (!server::requireMethod(w, r, {"GET", "POST"})) return;
  database::DB* db = database::GetDB();
  // Fetched through ftpServer so that the root check is in place before the background start
  // below.
  server::FTPServer* ftp = ftpServer();
  if (r.method == "GET") {
    std::map<std::string, Json> out = {
        {"enabled", setting(db, "ftp_enabled") == "true"},
        {"port", setting(db, "ftp_port")},
        {"username", setting(db, "ftp_username")},
        {"password", kMasked},
        {"root_dir", setting(db, "ftp_root_dir")},
        {"allow_download", setting(db, "ftp_allow_download") == "true"},
        {"allow_upload", setting(db, "ftp_allow_upload") == "true"},
        {"running", ftp->IsRunning()},
    };
    server::sendJSONResponse(w, 200, base::ObjectFromMap(out));
    return;
  }
  JsonMap body;
  if (!decodeObject(w, r.body, &body)) return;
  // The root is checked before anything is stored: a refused save changes nothing. An empty one keeps
  // the server's root.
  if (const Json* root = value(body, "root_dir"); root && root->is_string() && !root->get<std::string>().empty() &&
                                                  !AllowedRecordingsDir(root->get<std::string>())) {
    server::sendJSONError(w, "FTP root directory not allowed", 400);
    return;
  }
  storeFlag(db, body, "enabled", "ftp_enabled");
  if (std::optional<int64_t> port = server::ftpPortValue(body, "port")) {
    (void)db->SetSetting("ftp_port", std::to_string(*port));
  }
  storeText(db, body, "username", "ftp_username", true);
  storeText(db, body, "password", "ftp_password", false, true);
  storeText(db, body, "root_dir", "ftp_root_dir", true);
  storeFlag(db, body, "allow_download", "ftp_allow_download");
  storeFlag(db, body, "allow_upload", "ftp_allow_upload");

  (void)ftp->UpdateConfig(body);
  // Asked of the server after UpdateConfig, so the choice below rests on the state it reports and
  // not on the body.
  const bool enabled = ftp->IsEnabled();
  const bool running = ftp->IsRunning();
  if (enabled && !running) {
    inBackground([ftp] {
      if (base::Error err = ftp->Start()) base::Logf("FTP start after a settings save: {}", err.message());
    });
  } else if (!enabled && running) {
    inBackground([ftp] { (void)ftp->Stop(); });
  }
  server::sendJSONResponse(w, 200, Json{{"status", "ok"}});
}

void HandleFTPStart(server::ResponseWriter& w, server::Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  server::FTPServer* ftp = ftpServer();
  // Unlike a settings save, this start runs inside the request, so its error can be returned as
  // the 500 message.
  if (base::Error err = ftp->Start()) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  server::sendJSONResponse(w, 200, Json{{"running", ftp->IsRunning()}, {"status", "started"}});
}

void HandleFTPStop(server::ResponseWriter& w, server::Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  server::FTPServer* ftp = ftpServer();
  (void)ftp->Stop();
  // The running state is read after the stop, so the reply carries what the server reports and not
  // an assumed false.
  server::sendJSONResponse(w, 200, Json{{"running", ftp->IsRunning()}, {"status", "stopped"}});
}

}  // namespace sonarch::handlers
