#include "server/pages.h"

#include "base/log.h"
#include "server/reply.h"
#include "server/sessions.h"

namespace sonarch::server {

namespace {

// A page missing from the embedded set gives a 500 and a log line, since the client asked for
// nothing wrong.
void servePage(ResponseWriter& w, const EmbeddedFiles& files, const char* name, const char* what) {
  auto data = files.read(name);
  if (!data) {
    base::Logf("Error loading {} page: {}", what, std::string("open ") + name + ": file does not exist");
    sendPlainError(w, std::string("Error loading ") + what + " page", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(*data);
}

}  // namespace

void ServeLogin(ResponseWriter& w, Request&, const EmbeddedFiles& files) {
  servePage(w, files, "static/login.html", "login");
}

void ServeApp(ResponseWriter& w, Request&, const EmbeddedFiles& files) {
  servePage(w, files, "static/index.html", "app");
}

Handler PageHandler(const EmbeddedFiles& files) {
  return [&files](ResponseWriter& w, Request& r) {
    auto [user, ok] = CheckAuth(r);
    // A successful check with an empty user name still gets the login page.
    if (ok && !user.empty()) {
      ServeApp(w, r, files);
    } else {
      ServeLogin(w, r, files);
    }
  };
}

Handler LoginPageHandler(const EmbeddedFiles& files) {
  return [&files](ResponseWriter& w, Request& r) { ServeLogin(w, r, files); };
}

Handler StaticFileHandler(const EmbeddedFiles& files) {
  return [&files](ResponseWriter& w, Request& r) {
    const std::string prefix = "/static/";
    const std::string name = r.path.compare(0, prefix.size(), prefix) == 0 ? r.path.substr(prefix.size()) : "";
    if (name.empty()) {
      sendPlainError(w, "404 page not found", 404);
      return;
    }
    std::optional<std::string_view> data = files.read(name);
    for (const char* dir : {"static", "static/js", "static/js/modules", "static/css"}) {
      if (data) break;
      data = files.read(CleanPath(std::string(dir) + "/" + name));
    }
    if (!data) {
      base::Logf("Static file not found: {}", base::EscapeForLog(name));
      sendPlainError(w, "404 page not found", 404);
      return;
    }
    auto& h = w.header();
    if (name.ends_with(".js")) {
      h.set("Content-Type", "application/javascript");
    } else if (name.ends_with(".css")) {
      h.set("Content-Type", "text/css");
    } else if (name.ends_with(".html")) {
      h.set("Content-Type", "text/html");
    }
    h.set("Cache-Control", "no-cache, no-store, must-revalidate");
    w.writeHeader(200);
    w.write(*data);
  };
}

}  // namespace sonarch::server
