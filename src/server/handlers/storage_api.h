#pragma once
// Endpoints of the device tab and the log tab: the recordings directory, the event log and the
// server-side directory browser of the file picker. Each is a server::Handler registered in the route
// table behind the CORS and authentication wrappers.

#include <optional>
#include <string_view>

#include "server/http.h"

namespace sonarch::handlers {

using server::Request;
using server::ResponseWriter;

// /api/storage/settings (GET the directory, POST {"recordings_dir"} to move it).
void HandleStorageSettings(ResponseWriter& w, Request& r);
// /api/logs (GET, queries "limit" and "category"), /api/logs/clear (POST).
void HandleGetLogs(ResponseWriter& w, Request& r);
void HandleClearLogs(ResponseWriter& w, Request& r);
// /api/browse (GET, query "path", default "/").
void HandleBrowseDirectory(ResponseWriter& w, Request& r);

// The event log's "limit": a decimal integer (an optional sign, then digits); absent, not a number, out
// of the 64-bit range or below 1 gives 500. Values beyond what a list can hold are capped.
int ParseLogLimit(std::string_view text);

}  // namespace sonarch::handlers
