#include "server/router.h"

#include <algorithm>

#include "server/reply.h"

namespace sonarch::server {

void Router::handle(const std::string& pattern, Handler h, Reply reply) {
  exact_[pattern] = Route{std::move(h), reply};
  if (!pattern.empty() && pattern.back() == '/' &&
      std::find(subtrees_.begin(), subtrees_.end(), pattern) == subtrees_.end()) {
    subtrees_.push_back(pattern);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

const Router::Route* Router::find(std::string_view path, std::string* pattern) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  for (const auto& p : subtrees_) {
    if (path.substr(0, p.size()) == p) {
      if (pattern) *pattern = p;
      return &exact_.find(p)->second;
    }
  }
  return nullptr;
}

std::string Router::match(std::string_view path) const {
  std::string pattern;
  find(path, &pattern);
  return pattern;
}

bool Router::longReply(std::string_view path) const {
  const Route* route = find(path, nullptr);
  return route && route->reply == Reply::Long;
}

std::string Router::redirectFor(const Request& r) const {
  const std::string clean = CanonicalRequestPath(r.path);
  std::string target;
  if (clean.back() != '/' && exact_.find(clean) == exact_.end() && exact_.find(clean + "/") != exact_.end()) {
    target = clean + "/";
  } else if (clean != r.path) {
    target = clean;
  } else {
    return "";
  }
  std::string location = EscapePath(target);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  return location;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  if (std::string location = redirectFor(r); !location.empty()) {
    sendRedirect(w, r, location, 301);
    return;
  }
  const Route* route = find(r.path, nullptr);
  if (!route) {
    sendPlainError(w, "404 page not found", 404);
    return;
  }
  route->handler(w, r);
}

}  // namespace sonarch::server
