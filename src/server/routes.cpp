// The route table: the one place that binds paths to handlers and their wrappers. Endpoint groups add
// their rows here, in the table's order; a path without a row falls to "/".

#include "server/auth.h"
#include "server/file_server.h"
#include "server/handlers/recording_api.h"
#include "server/pages.h"
#include "server/server.h"
#include "server/sessions.h"
#include "server/users.h"
#include "server/websocket.h"

namespace sonarch::server {

void Server::SetupRoutes() {
  const EmbeddedFiles& files = *staticFiles_;
  HandleFunc("/static/", Wrap::None, StaticFileHandler(files));
  HandleFunc("/auth", Wrap::CORS, HandleAuth);
  HandleFunc("/api/login", Wrap::CORS, HandleLoginPost);
  HandleFunc("/recordings/", Wrap::Auth, RecordingsFileServer("/recordings/", outputDir_));
  HandleFunc("/login", Wrap::None, LoginPageHandler(files));
  HandleFunc("/", Wrap::None, PageHandler(files));
  HandleFunc("/api/logout", Wrap::CORSAuth, HandleLogout);
  HandleFunc("/api/status", Wrap::CORSAuth, handlers::HandleGetStatus);
  HandleFunc("/api/config", Wrap::CORSAuth, handlers::HandleGetConfig);
  HandleFunc("/api/channels", Wrap::CORSAuth, handlers::HandleChannels);
  HandleFunc("/api/channels/", Wrap::CORSAuth, handlers::HandleChannelsDelete);
  HandleFunc("/api/devices", Wrap::CORSAuth, handlers::HandleDevices);
  HandleFunc("/api/recordings", Wrap::CORSAuth, handlers::HandleRecordings);
  HandleFunc("/api/delete-recordings", Wrap::CORSAuth, handlers::HandleDeleteRecordings);
  HandleFunc("/api/start", Wrap::CORSAuth, handlers::HandleStart);
  HandleFunc("/api/stop", Wrap::CORSAuth, handlers::HandleStop);
  HandleFunc("/api/test-device", Wrap::CORSAuth, handlers::HandleTestDevice);
  HandleFunc("/api/change-password", Wrap::CORSAuth, HandleChangePassword);
  HandleFunc("/api/users", Wrap::CORSAuth, HandleUsers);
  HandleFunc("/api/download/", Wrap::CORSAuth, handlers::HandleDownload);
  HandleFunc("/api/debug/state", Wrap::CORSAuth, handlers::HandleDebugState);
  HandleFunc("/api/debug/force-start", Wrap::CORSAuth, handlers::HandleForceStart);
  HandleFunc("/ws", Wrap::CORSAuth, HandleWebSocket);

  const Router* router = router_.get();
  httpServer_ = std::make_unique<HttpListener>(
      settings_, [router](ResponseWriter& w, Request& r) { router->serve(w, r); }, isLongReply);
}

}  // namespace sonarch::server
