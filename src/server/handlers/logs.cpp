// The event-log view: the newest entries (optionally of one category) and clearing the log.

#include <charconv>
#include <climits>

#include "logger/logger.h"
#include "server/handlers/storage_api.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

constexpr int kDefaultLogLimit = 500;

void appendEntry(std::string& out, const logger::LogEntry& e) {
  out += "{\"id\":";
  out += std::to_string(e.ID);
  out += ",\"timestamp\":\"";
  out += base::FormatRFC3339(e.Timestamp);
  out += "\",\"level\":";
  base::AppendWireString(out, e.Level);
  out += ",\"category\":";
  base::AppendWireString(out, e.Category);
  out += ",\"message\":";
  base::AppendWireString(out, e.Message);
  if (!e.Details.empty()) {
    out += ",\"details\":";
    base::AppendWireString(out, e.Details);
  }
  out += '}';
}

// Byte for byte base::ToWire of the array of logger::ToJson, without building the tree.
std::string entriesToWire(const std::vector<logger::LogEntry>& entries) {
  std::string out;
  out.reserve(entries.size() * 192 + 4);
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    appendEntry(out, entries[i]);
  }
  out += "]\n";
  return out;
}

void sendWire(ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "application/json");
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
    sendWire(w, entriesToWire(logger::GetLogs(limit)));
    return;
  }
  const auto entries = logger::GetLogsByCategory(category, limit);
  sendWire(w, entries ? entriesToWire(*entries) : std::string("null\n"));
}

void HandleClearLogs(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  logger::ClearLogs();
  server::sendJSONResponse(w, 200, base::Json{{"status", "ok"}});
}

}  // namespace sonarch::handlers
