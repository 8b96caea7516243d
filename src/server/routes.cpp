// The route table of the server core. The endpoint groups (src/server/handlers, a library built on this
// one) add their rows through Server::HandleFunc before Run; a path without a row falls to "/".

#include "server/auth.h"
#include "server/file_server.h"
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
  HandleFunc("/api/change-password", Wrap::CORSAuth, HandleChangePassword);
  HandleFunc("/api/users", Wrap::CORSAuth, HandleUsers);
  HandleFunc("/ws", Wrap::CORSAuth, HandleWebSocket);

  std::shared_ptr<const Router> router = router_;
  httpServer_ = std::make_unique<HttpListener>(
      settings_, [router](ResponseWriter& w, Request& r) { router->serve(w, r); },
      [router](const Request& r) { return router->longReply(r.path); });
}

}  // namespace sonarch::server
