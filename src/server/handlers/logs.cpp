// The event-log view: the newest entries (optionally of one category) and clearing the log.

#include <charconv>
#include <climits>

#include "logger/logger.h"
#include "server/handlers/storage_api.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

constexpr int kDefaultLogLimit = 500;

// The length is known: sent with it, the body straight from the string (no buffering, no chunks).
void sendWire(ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

int ParseLogLimit(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return kDefaultLogLimit;  // no second sign
  int64_t v = 0;
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return kDefaultLogLimit;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

void HandleGetLogs(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  const int limit = ParseLogLimit(r.queryValue("limit"));
  const std::string category = r.queryValue("category");
  if (category.empty()) {
    sendWire(w, logger::GetLogsWire(limit));
    return;
  }
  sendWire(w, logger::GetLogsByCategoryWire(category, limit));
}

void HandleClearLogs(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  logger::ClearLogs();
  server::sendJSONResponse(w, 200, base::Json{{"status", "ok"}});
}

}  // namespace sonarch::handlers
