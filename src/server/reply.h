#pragma once
// The reply forms every endpoint uses: the JSON reply, the error envelope and the plain-text error.

#include <string_view>

#include "base/json.h"
#include "server/http.h"

namespace sonarch::server {

// "Content-Type: application/json", the status, the value in the wire form (one trailing newline).
void sendJSONResponse(ResponseWriter& w, int status, const base::Json& value);
// {"error":true,"message":...,"result":false} with the status.
void sendJSONError(ResponseWriter& w, std::string_view message, int status);
// The plain-text failure: "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", text + "\n".
void sendPlainError(ResponseWriter& w, std::string_view text, int status);
// The plain-text 405 "Method not allowed".
void sendMethodNotAllowed(ResponseWriter& w);
// True when the method is one of `allowed`; otherwise answers 405 and returns false.
bool requireMethod(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> allowed);
// A redirect with a short HTML body for GET and HEAD.
void sendRedirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace sonarch::server
