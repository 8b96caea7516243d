/*
 * Builds the replies that handlers send back, setting headers first, then the status, then the
 * body. The JSON error goes through the JSON reply and the 405 goes through the plain-text error,
 * so each form sets its headers in one place. When requireMethod returns false it has already
 * answered the request, so its caller must return without writing more.
 */
#include "server/reply.h"

#include <string>

namespace sonarch::server {

void sendJSONResponse(ResponseWriter& w, int status, const base::Json& value) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(base::ToWire(value));  // a client that went away is not our failure
}

void sendJSONError(ResponseWriter& w, std::string_view message, int status) {
  base::Json body = base::Json::object();
  body["error"] = true;
  body["message"] = std::string(message);
  body["result"] = false;
  sendJSONResponse(w, status, body);
}

void sendPlainError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not match the text sent here.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  w.write(body);
}

void sendMethodNotAllowed(ResponseWriter& w) { sendPlainError(w, "Method not allowed", 405); }

bool requireMethod(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> allowed) {
  for (auto m : allowed) {
    if (r.method == m) return true;
  }
  sendMethodNotAllowed(w);
  return false;
}

void sendRedirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.header().set("Location", location);
  // HEAD gets the Content-Type a GET would get but no body; a POST gets only Location and the
  // status.
  const bool withBody = r.method == "GET" || r.method == "HEAD";
  if (withBody) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (withBody && r.method == "GET") {
    std::string reason = status == 301 ? "Moved Permanently" : status == 303 ? "See Other" : "Found";
    w.write("<a href=\"" + HtmlEscape(location) + "\">" + reason + "</a>.\n\n");
  }
}

}  // namespace sonarch::server
