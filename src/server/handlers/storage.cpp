// The recordings directory: read it, and move it for the channels' next files (recorded files stay
// where they are). The new directory is checked on its real path before anything is created.

#include "base/fs.h"
#include "base/log.h"
#include "database/database.h"
#include "recorder/channel.h"
#include "recorder/recorder.h"
#include "server/ftp_server.h"
#include "server/handlers/archive_util.h"
#include "server/handlers/common.h"
#include "server/handlers/path_policy.h"
#include "server/handlers/storage_api.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

using base::Json;
using base::Logf;

// The body's "recordings_dir" the way a strict decoder fills a record: absent or null leaves it empty,
// another kind of value fails the body.
bool decodeStorageBody(const std::string& body, std::string& dir) {
  return BodyReader(body).text("recordings_dir", dir).ok();
}

void readStorage(ResponseWriter& w) { server::sendJSONResponse(w, 200, Json{{"recordings_dir", recordingsRoot()}}); }

void changeStorage(ResponseWriter& w, Request& r) {
  std::string requested;
  if (!decodeStorageBody(r.body, requested)) {
    server::sendJSONError(w, "Invalid request body", 400);
    return;
  }
  if (requested.empty()) {
    server::sendJSONError(w, "Recordings directory cannot be empty", 400);
    return;
  }
  // Absolute, clean, links resolved as far as the path exists; the real form is what gets used and
  // stored, so a link swapped later cannot move the archive.
  const std::optional<std::string> allowed = AllowedRecordingsDir(requested);
  if (!allowed) {
    server::sendJSONError(w, "Recordings directory not allowed", 400);
    return;
  }
  const std::string& dir = *allowed;
  if (base::Error err = MkdirAllNoFollow(dir)) {
    server::sendJSONError(w, "Cannot create directory: " + err.message(), 400);
    return;
  }
  if (base::Error err = database::GetDB()->SetSetting("recordings_dir", dir)) {
    Logf("Error saving recordings_dir to DB: {}", err);
  }
  if (auto reg = registry()) {
    reg->SetOutputDir(dir);
    for (const auto& [id, ch] : reg->GetAllChannels()) {
      const std::string channelDir = dir + "/" + id;
      base::Error err =
          IsSafePathComponent(id) ? MkdirAllNoFollow(channelDir) : base::Error("channel id is not a plain name");
      if (err) Logf("Error creating channel directory {}: {}", logSafe(channelDir), err);
      ch->SetOutputDir(dir);
    }
  }
  // The FTP root follows for this run only: "ftp_root_dir" stays, a restart serves the initial root.
  server::GetFTPServer()->SetRootDir(dir);
  Logf("Storage directory changed to: {}", logSafe(dir));
  server::sendJSONResponse(w, 200, Json{{"status", "ok"}});
}

}  // namespace

void HandleStorageSettings(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    readStorage(w);
  } else if (r.method == "POST") {
    changeStorage(w, r);
  } else {
    server::sendMethodNotAllowed(w);
  }
}

}  // namespace sonarch::handlers
