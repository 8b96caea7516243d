#include "server/wrappers.h"

#include "server/reply.h"
#include "server/sessions.h"
#include "server/users.h"

namespace sonarch::server {

namespace {

constexpr std::string_view kPublicPaths[] = {"/login",        "/api/login",          "/auth",
                                             "/static/",      "/get_main_info",      "/get_storage_info",
                                             "/get_rec_info", "/get_channels_config"};

// Four decimal numbers 0..255 without leading zeros.
bool parseIPv4(std::string_view s, int out[4]) {
  for (int i = 0; i < 4; ++i) {
    size_t len = 0;
    while (len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
    if (len == 0 || len > 3 || (len > 1 && s[0] == '0')) return false;
    int v = 0;
    for (size_t k = 0; k < len; ++k) v = v * 10 + (s[k] - '0');
    if (v > 255) return false;
    out[i] = v;
    s.remove_prefix(len);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  // A tail is refused: 192.168.1.1.example.com yields four numbers but leaves ".example.com".
  return s.empty();
}

// "http://host[:port]" or "https://host[:port]" → host; nullopt for any other form.
std::optional<std::string_view> originHost(std::string_view origin) {
  std::string_view rest;
  if (origin.substr(0, 7) == "http://") {
    rest = origin.substr(7);
  } else if (origin.substr(0, 8) == "https://") {
    rest = origin.substr(8);
  } else {
    return std::nullopt;
  }
  std::string_view host = rest;
  const size_t colon = rest.rfind(':');
  // With a bracket present no port is split off, so an IPv6 literal such as [::1]:8080 keeps its
  // colons and is refused by the loop below.
  if (colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    host = rest.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == ':' || c == ' ' || c == '\\') return std::nullopt;
  }
  return host;
}

bool isPublicPath(std::string_view path) {
  for (auto p : kPublicPaths) {
    if (path.substr(0, p.size()) == p) return true;
  }
  return false;
}

}  // namespace

bool isLocalNetworkOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  auto host = originHost(origin);
  if (!host) return false;
  if (*host == "localhost") return true;
  int a[4];
  if (!parseIPv4(*host, a)) return false;
  if (a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1) return true;
  if (a[0] == 10) return true;
  if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return true;
  return a[0] == 192 && a[1] == 168;
}

bool isCrossSiteRequest(const Request& r) {
  if (EqualsIgnoreCase(r.headers.get("Sec-Fetch-Site"), "cross-site")) return true;
  // Without an Origin only Sec-Fetch-Site can mark a request as foreign, which is why it is tested
  // first; a client that sends neither passes.
  if (!r.headers.has("Origin")) return false;
  const std::string origin = r.headers.get("Origin");
  if (isLocalNetworkOrigin(origin)) return false;
  // The page's own origin (the appliance reached by a name or a routed address) is not foreign.
  const std::string host = r.headers.get("Host");
  if (!host.empty() && (origin == "http://" + host || origin == "https://" + host)) return false;
  return true;
}

Handler CORSMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const std::string origin = r.headers.get("Origin");
    if (isLocalNetworkOrigin(origin)) {
      auto& h = w.header();
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Access-Control-Allow-Credentials", "true");
      h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      h.set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
    }
    // Answered for every origin; a foreign one gets 200 without the CORS headers, which a browser
    // takes as a failed preflight.
    if (r.method == "OPTIONS") {
      w.writeHeader(200);
      return;
    }
    next(w, r);
  };
}

Handler AuthMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Identity headers come only from here: never from the client.
    r.headers.remove("X-Username");
    r.headers.remove("X-Role");
    if (r.path == "/ws") {
      auto [user, ok] = CheckAuth(r);
      if (!ok) {
        sendPlainError(w, "Unauthorized", 401);
        return;
      }
      r.headers.set("X-Username", user);
      next(w, r);
      return;
    }
    if (isPublicPath(r.path)) {
      next(w, r);
      return;
    }
    if (isCrossSiteRequest(r)) {
      sendJSONError(w, "Forbidden: cross-site request", 403);
      return;
    }
    auto [user, ok] = CheckAuth(r);
    if (!ok) {
      if (r.path.substr(0, 5) == "/api/") {
        sendJSONError(w, "Unauthorized", 401);
      } else {
        sendRedirect(w, r, "/login", 303);
      }
      return;
    }
    auto role = accountRole(user);
    if (!role.ok() || !role.value()) {
      sendJSONError(w, "User not found", 401);
      return;
    }
    r.headers.set("X-Username", user);
    r.headers.set("X-Role", *role.value());
    next(w, r);
  };
}

}  // namespace sonarch::server
