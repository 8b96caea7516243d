#pragma once
// The event log: the operator's history of what the appliance did, kept in memory and mirrored line by
// line into "logs.json" (one JSON object per line) so it survives a restart.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace sonarch::logger {

struct LogEntry {
  int64_t ID = 0;
  base::Time Timestamp;
  std::string Level;
  std::string Category;
  std::string Message;
  std::string Details;  // left out of JSON when empty
};

base::Json ToJson(const LogEntry& e);
// The entry as one compact JSON object, byte for byte base::ToCompact(ToJson(e)): the line of
// "logs.json" and an item of the event-log reply.
void AppendWire(std::string& out, const LogEntry& e);

// Opens "logs.json" in the working directory (or `path`) and loads it. Called once at start-up.
// The log keeps the newest `maxEntries` entries in memory; the file is rewritten (a new file renamed over
// the old one) with those entries whenever it holds twice as many, so it stays bounded too.
void Init(const std::string& path = "logs.json", long long maxEntries = 20000);
void Add(const std::string& level, const std::string& category, const std::string& message,
         const std::string& details = "");
void AddRecording(const std::string& channelID, const std::string& filename, int durationSeconds, int64_t sizeBytes,
                  const std::string& action);
void AddSMB(const std::string& filename, bool success, const std::string& errorText);
void AddSettings(const std::string& channel, const std::string& setting, const std::string& value);
std::vector<LogEntry> GetLogs(int limit);
// nullopt (JSON null in a reply) when nothing matches.
std::optional<std::vector<LogEntry>> GetLogsByCategory(const std::string& category, int limit);
void ClearLogs();
// GetLogs and GetLogsByCategory as reply bytes: base::ToWire of the list, "null\n" for a category
// without entries. The newest entries keep their encoded form, so the usual reply costs no encoding.
std::string GetLogsWire(int limit);
std::string GetLogsByCategoryWire(const std::string& category, int limit);

std::string formatDuration(int64_t seconds);
std::string formatBytes(int64_t bytes);

// Tests: forget everything (list, ids, file) so Init can run again on another path.
void ResetForTest();

}  // namespace sonarch::logger
