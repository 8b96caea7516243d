#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/io.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace sonarch::logger {

namespace {

// One lock over the list, the id counter and the file, so file lines and ids follow list order.
struct State {
  std::shared_mutex mu;
  std::deque<LogEntry> entries;
  // The encoded form of the newest entries (the tail of `entries`), at most kRecentWire of them.
  std::deque<std::string> recentWire;
  int64_t nextID = 1;
  base::UniqueFd fd;
  std::string path;
  size_t maxEntries = 20000;
  size_t fileEntries = 0;  // entries written to the open file, loaded ones included
  size_t rewriteAt = 0;    // file entry count that triggers the next rewrite
};

// More than the 500 a reply shows by default; the memory it takes stays bounded however long the log.
constexpr size_t kRecentWire = 1024;

State& state() {
  static State* s = new State();  // never destroyed: threads may log until _exit
  return *s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds the end of the JSON value that starts at `i` (no leading white space). Returns false when the
// text ends before the value does. It only brackets the value; ParseJson decides whether it is valid.
bool valueEnd(std::string_view s, size_t i, size_t& end) {
  const auto scanString = [&](size_t& k) {  // s[k] == '"'; leaves k after the closing quote
    for (++k; k < s.size(); ++k) {
      if (s[k] == '\\') {
        ++k;
      } else if (s[k] == '"') {
        ++k;
        return true;
      }
    }
    return false;
  };
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    size_t k = i;
    while (k < s.size()) {
      const char c = s[k];
      if (c == '"') {
        if (!scanString(k)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          end = k + 1;
          return true;
        }
      }
      ++k;
    }
    return false;
  }
  if (s[i] == '"') {
    size_t k = i;
    if (!scanString(k)) return false;
    end = k;
    return true;
  }
  // A bare literal or number runs to the next white space or structural character.
  size_t k = i;
  while (k < s.size() && !isSpace(s[k]) && std::strchr("{}[],:\"", s[k]) == nullptr) ++k;
  end = k == i ? i + 1 : k;  // a lone structural character is one malformed value
  return true;
}

template <typename T>
bool takeString(const base::Json& obj, const char* key, T& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

// Decodes one object into an entry; false when the value does not fit one (wrong kind of value).
bool decodeEntry(const base::Json& v, LogEntry& e) {
  if (!v.is_object()) return false;
  if (const auto it = v.find("id"); it != v.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      e.ID = it->get<int64_t>();
    } else if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      e.ID = static_cast<int64_t>(u);
    } else {
      return false;
    }
  }
  if (const auto it = v.find("timestamp"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    const auto t = base::ParseRFC3339(it->get<std::string>());
    if (!t) return false;
    e.Timestamp = *t;
  }
  return takeString(v, "level", e.Level) && takeString(v, "category", e.Category) &&
         takeString(v, "message", e.Message) && takeString(v, "details", e.Details);
}

void load(State& s, std::string_view text) {
  size_t i = 0;
  for (;;) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || text[i] == ']' || text[i] == '}') return;
    size_t end = 0;
    if (!valueEnd(text, i, end)) return;  // cut off by the end of the file
    const auto parsed = base::ParseJson(text.substr(i, end - i));
    if (!parsed) return;  // malformed: the rest of the file is ignored for this run
    i = end;
    LogEntry e;
    if (!decodeEntry(*parsed, e)) continue;
    if (e.ID >= s.nextID) s.nextID = e.ID + 1;
    s.entries.push_back(std::move(e));
    ++s.fileEntries;
    if (s.entries.size() > s.maxEntries) s.entries.pop_front();
  }
}

bool readAll(int fd, std::string& out) {
  char buf[65536];
  off_t pos = 0;
  for (;;) {
    const ssize_t r = ::pread(fd, buf, sizeof buf, pos);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    out.append(buf, static_cast<size_t>(r));
    pos += r;
  }
}

// Replaces the file with the entries in memory: a new file beside it, synced, then renamed over the
// old one, so a crash at any point leaves either the old file or the new one whole. The old file is
// never truncated in place. On failure the old file stays in use and the next try waits another bound.
void rewriteFile(State& s) {
  const std::string tmp = s.path + ".tmp";
  base::UniqueFd file(::open(tmp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) {
    base::Logf("Failed to rewrite log file: open {}: {}", tmp, std::strerror(errno));
    s.rewriteAt = s.fileEntries + s.maxEntries;
    return;
  }
  std::string text;
  std::string line;
  bool ok = true;
  for (size_t i = 0; i < s.entries.size() && ok; ++i) {
    line.clear();
    AppendWire(line, s.entries[i]);
    text += line;
    text += '\n';
    if (text.size() >= (1u << 16) || i + 1 == s.entries.size()) {
      ok = base::WriteAll(file.get(), text) == 0;
      text.clear();
    }
  }
  if (ok && ::fsync(file.get()) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), s.path.c_str()) != 0) ok = false;
  if (!ok) {
    const int err = errno;
    base::Logf("Failed to rewrite log file: {}: {}", s.path, std::strerror(err));
    file.reset();
    ::unlink(tmp.c_str());
    s.rewriteAt = s.fileEntries + s.maxEntries;
    return;
  }
  s.fd = std::move(file);  // closes the old file
  s.fileEntries = s.entries.size();
  s.rewriteAt = 2 * s.maxEntries;
}

void remember(State& s, std::string wire) {
  s.recentWire.push_back(std::move(wire));
  if (s.recentWire.size() > std::min(kRecentWire, s.maxEntries)) s.recentWire.pop_front();
}

void encodeTail(State& s) {
  s.recentWire.clear();
  const size_t n = std::min(s.entries.size(), kRecentWire);
  for (size_t i = s.entries.size() - n; i < s.entries.size(); ++i) {
    std::string wire;
    AppendWire(wire, s.entries[i]);
    s.recentWire.push_back(std::move(wire));
  }
}

// Appends the entry at `index` of the list, from its kept form when it has one.
void appendAt(const State& s, size_t index, std::string& out) {
  const size_t firstKept = s.entries.size() - s.recentWire.size();
  if (index >= firstKept) {
    out += s.recentWire[index - firstKept];
  } else {
    AppendWire(out, s.entries[index]);
  }
}

}  // namespace

void AppendWire(std::string& out, const LogEntry& e) {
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

base::Json ToJson(const LogEntry& e) {
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  j["timestamp"] = base::FormatRFC3339(e.Timestamp);
  j["level"] = e.Level;
  j["category"] = e.Category;
  j["message"] = e.Message;
  if (!e.Details.empty()) j["details"] = e.Details;
  return j;
}

void Init(const std::string& path, long long maxEntries) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.maxEntries = maxEntries < 1 ? 1 : static_cast<size_t>(maxEntries);
  s.rewriteAt = 2 * s.maxEntries;
  while (s.entries.size() > s.maxEntries) s.entries.pop_front();
  s.path = path;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    base::Logf("Failed to open log file: open {}: {}", path, std::strerror(errno));
    return;
  }
  s.fd.reset(fd);
  std::string text;
  if (readAll(fd, text)) load(s, text);
  if (s.fileEntries >= s.rewriteAt) rewriteFile(s);
  encodeTail(s);
}

void Add(const std::string& level, const std::string& category, const std::string& message,
         const std::string& details) {
  State& s = state();
  std::unique_lock lock(s.mu);
  LogEntry e;
  e.ID = s.nextID++;
  e.Timestamp = base::Now();
  e.Level = level;
  e.Category = category;
  e.Message = message;
  e.Details = details;
  std::string wire;
  AppendWire(wire, e);
  // Write failures are ignored: the entry stays in memory.
  if (s.fd && base::WriteAll(s.fd.get(), wire + "\n") == 0) ++s.fileEntries;
  s.entries.push_back(std::move(e));
  if (s.entries.size() > s.maxEntries) s.entries.pop_front();
  remember(s, std::move(wire));
  if (s.fd && s.fileEntries >= s.rewriteAt) rewriteFile(s);
  // Messages carry outside texts (file names, tool errors): no control character may forge a line.
  base::Logf("[{}][{}] {}", level, category, base::EscapeForLog(message));
}

void AddRecording(const std::string& channelID, const std::string& filename, int durationSeconds, int64_t sizeBytes,
                  const std::string& action) {
  std::string msg = "Запись: " + action + " | Канал: " + channelID + " | Файл: " + filename;
  if (durationSeconds >= 1) msg += " | Длительность: " + formatDuration(durationSeconds);
  if (sizeBytes > 0) msg += " | Размер: " + formatBytes(sizeBytes);
  Add("INFO", "RECORDING", msg);
}

void AddSMB(const std::string& filename, bool success, const std::string& errorText) {
  std::string msg = std::string("SMB отправка: ") + (success ? "УСПЕШНО" : "ОШИБКА") + " | Файл: " + filename;
  if (!errorText.empty()) msg += " | Ошибка: " + errorText;
  Add("INFO", "SMB", msg);
}

void AddSettings(const std::string& channel, const std::string& setting, const std::string& value) {
  Add("SETTINGS", "SETTINGS", "Изменение настроек | Канал: " + channel + " | " + setting + " = " + value);
}

std::vector<LogEntry> GetLogs(int limit) {
  State& s = state();
  std::shared_lock lock(s.mu);
  std::vector<LogEntry> out;
  if (limit <= 0) return out;
  const size_t n = std::min(s.entries.size(), static_cast<size_t>(limit));
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(s.entries[s.entries.size() - 1 - k]);
  return out;
}

std::optional<std::vector<LogEntry>> GetLogsByCategory(const std::string& category, int limit) {
  State& s = state();
  std::shared_lock lock(s.mu);
  std::vector<LogEntry> out;
  for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (it->Category == category) out.push_back(*it);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string GetLogsWire(int limit) {
  State& s = state();
  std::shared_lock lock(s.mu);
  const size_t n = limit <= 0 ? 0 : std::min(s.entries.size(), static_cast<size_t>(limit));
  std::string out;
  size_t bytes = 4;
  for (size_t k = 0; k < std::min(n, s.recentWire.size()); ++k)
    bytes += s.recentWire[s.recentWire.size() - 1 - k].size() + 1;
  out.reserve(bytes + (n > s.recentWire.size() ? (n - s.recentWire.size()) * 256 : 0));
  out += '[';
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out += ',';
    appendAt(s, s.entries.size() - 1 - k, out);
  }
  out += "]\n";
  return out;
}

std::string GetLogsByCategoryWire(const std::string& category, int limit) {
  State& s = state();
  std::shared_lock lock(s.mu);
  std::string out = "[";
  int64_t found = 0;
  for (size_t k = s.entries.size(); k > 0 && found < limit; --k) {
    if (s.entries[k - 1].Category != category) continue;
    if (found++ > 0) out += ',';
    appendAt(s, k - 1, out);
  }
  if (found == 0) return "null\n";
  out += "]\n";
  return out;
}

void ClearLogs() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.entries.clear();
  s.recentWire.clear();
  if (s.fd) {
    if (::ftruncate(s.fd.get(), 0) == 0) ::lseek(s.fd.get(), 0, SEEK_SET);
    s.fileEntries = 0;
    s.rewriteAt = 2 * s.maxEntries;
  }
}

std::string formatDuration(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "с";
  if (seconds >= 3600) return std::to_string(seconds / 3600) + "ч " + std::to_string(seconds % 3600 / 60) + "м";
  return std::to_string(seconds / 60) + "м " + std::to_string(seconds % 60) + "с";
}

std::string formatBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KB", "MB", "GB"};
  // Beyond the table the size stays in its largest unit ("2048 GB").
  int64_t div = 1024;
  int unit = 0;
  while (unit < 2 && bytes / div >= 1024) {
    div *= 1024;
    ++unit;
  }
  return std::to_string(bytes / div) + " " + kUnits[unit];
}

void ResetForTest() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.fd.reset();
  s.entries.clear();
  s.recentWire.clear();
  s.nextID = 1;
  s.path.clear();
  s.maxEntries = 20000;
  s.fileEntries = 0;
  s.rewriteAt = 0;
}

}  // namespace sonarch::logger
