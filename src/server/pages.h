#pragma once
// The page handlers ("/" and "/login") and the static-file handler ("/static/").

#include "server/http.h"
#include "server/static_files.h"

namespace sonarch::server {

void ServeLogin(ResponseWriter& w, Request& r, const EmbeddedFiles& files);
void ServeApp(ResponseWriter& w, Request& r, const EmbeddedFiles& files);
// "/": the application page with a valid session, the login page otherwise.
Handler PageHandler(const EmbeddedFiles& files);
Handler LoginPageHandler(const EmbeddedFiles& files);
Handler StaticFileHandler(const EmbeddedFiles& files);

}  // namespace sonarch::server
