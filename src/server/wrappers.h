#pragma once
// The CORS wrapper (local-network origins get the credentialed CORS headers; OPTIONS is answered at once)
// and the authentication wrapper (a valid session or 401 / 303; identity passed in "X-Username" and
// "X-Role"; cross-site requests refused).

#include <string_view>

#include "server/http.h"

namespace sonarch::server {

bool isLocalNetworkOrigin(std::string_view origin);
// A request with side effects that a foreign page may have caused: "Sec-Fetch-Site: cross-site", or an
// "Origin" that is neither local nor the request's own host.
bool isCrossSiteRequest(const Request& r);

Handler CORSMiddleware(Handler next);
Handler AuthMiddleware(Handler next);

}  // namespace sonarch::server
