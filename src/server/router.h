#pragma once
// The route table: exact patterns and subtree patterns (ending with "/"), the longest match wins, and
// "/" takes every path nothing else takes. Unclean paths and subtree roots named without their slash are
// redirected (301, query kept) before any handler or wrapper runs.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace sonarch::server {

// How long a route's replies may take: Long ones (live streams, downloads) run without the write
// time-out, for as long as the client keeps reading.
enum class Reply { Bounded, Long };

class Router {
 public:
  void handle(const std::string& pattern, Handler h, Reply reply = Reply::Bounded);
  void serve(ResponseWriter& w, Request& r) const;
  // The pattern that takes an already clean path, or empty text when none does.
  std::string match(std::string_view path) const;
  // Whether the route that takes the path, as the client sent it, gives long replies.
  bool longReply(std::string_view path) const;
  // Where a path must be redirected to before routing, or empty text when it is served as it is.
  std::string redirectFor(const Request& r) const;

 private:
  struct Route {
    Handler handler;
    Reply reply;
  };
  const Route* find(std::string_view path, std::string* pattern) const;

  std::map<std::string, Route, std::less<>> exact_;
  std::vector<std::string> subtrees_;  // longest first
};

}  // namespace sonarch::server
