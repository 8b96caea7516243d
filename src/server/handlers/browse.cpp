// The server-side directory browser behind the interface's file picker. The path is checked against
// the allowed roots twice: as written (cleaned) and as it really is, so a link inside a root that
// leads out of the roots is refused.

#include <climits>
#include <cstdlib>

#include "server/handlers/listing.h"
#include "server/handlers/path_policy.h"
#include "server/handlers/storage_api.h"
#include "server/reply.h"

namespace sonarch::handlers {

void HandleBrowseDirectory(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  const std::string requested = r.queryValue("path");
  const auto clean = AbsoluteClean(requested.empty() ? std::string_view("/") : std::string_view(requested));
  if (!clean) {
    server::sendJSONError(w, "Invalid path", 400);
    return;
  }
  if (!IsBrowseAllowed(*clean)) {
    server::sendJSONError(w, "Access denied", 403);
    return;
  }
  char real[PATH_MAX];
  if (clean->find('\0') != std::string::npos || ::realpath(clean->c_str(), real) == nullptr) {
    server::sendJSONError(w, "Path not found", 404);
    return;
  }
  const std::string resolved(real);
  if (!IsBrowseAllowed(resolved)) {
    server::sendJSONError(w, "Access denied", 403);
    return;
  }
  DirectoryListing listing;
  switch (ListPath(resolved, listing)) {
    case ListError::NotFound:
      server::sendJSONError(w, "Path not found", 404);
      return;
    case ListError::Unreadable:
      server::sendJSONError(w, "Cannot read directory", 500);
      return;
    case ListError::None:
      break;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(ListingToWire(listing));
}

}  // namespace sonarch::handlers
