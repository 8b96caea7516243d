// The recordings archive: the listing, the batch delete and the ranged, throttled download.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/fs.h"
#include "base/log.h"
#include "database/database.h"
#include "logger/logger.h"
#include "server/handlers/archive_util.h"
#include "server/handlers/common.h"
#include "server/handlers/recording_api.h"
#include "server/rate_limiter.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

using base::Json;

// The newest record of each file name among the channel's newest 1000.
std::unordered_map<std::string, database::RecordingDB> recordsByName(const std::string& channelID) {
  std::unordered_map<std::string, database::RecordingDB> out;
  auto rows = database::GetDB()->GetRecordingsByChannel(channelID, 1000);
  if (!rows.ok()) return out;
  for (auto& row : *rows) out.try_emplace(row.Filename, std::move(row));
  return out;
}

std::string contentTypeFor(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    if (name.size() < ext.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
      char c = name[name.size() - ext.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != ext[i]) return false;
    }
    return true;
  };
  if (ends(".mp4")) return "video/mp4";
  if (ends(".mkv")) return "video/x-matroska";
  if (ends(".avi")) return "video/x-msvideo";
  return "audio/wav";
}

// Copies exactly `length` bytes from `offset` (fewer only when the file ends early or the client
// leaves) through the download budget.
void copyThrottled(ResponseWriter& w, int fd, off_t offset, int64_t length) {
  server::FileSource file(fd, offset, length);
  auto limited = server::NewRateLimiterReader(&file, kDownloadBytesPerSecond);
  std::string buf(64 * 1024, '\0');
  int64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    server::ReadResult rr = limited.Read(buf.data(), want);
    if (rr.n > 0) {
      if (!w.write(std::string_view(buf.data(), rr.n))) return;
      left -= static_cast<int64_t>(rr.n);
    }
    if (rr.err || rr.eof || rr.n == 0) return;
  }
  w.flush();
}

}  // namespace

void HandleRecordings(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  std::string root = recordingsRoot();
  auto smb = [](const std::string& channelID) -> std::function<bool(const std::string&)> {
    auto records = std::make_shared<std::unordered_map<std::string, database::RecordingDB>>(recordsByName(channelID));
    return [records](const std::string& name) {
      auto it = records->find(name);
      return it != records->end() && it->second.SMBUploaded;
    };
  };
  auto list = ListRecordings(root, smb);
  if (!list.ok()) {
    server::sendJSONError(w, "Error reading recordings directory", 500);
    return;
  }
  const std::vector<std::string> blocks = RecordingsToWireBlocks(*list);
  *list = {};  // the records are in the reply now
  size_t length = 0;
  for (const std::string& b : blocks) length += b.size();
  // With its length announced the reply goes out block by block as it stands, with no copy of it
  // buffered or framed into chunks.
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(200);
  for (const std::string& b : blocks) {
    if (!w.write(b)) return;
  }
}

void HandleDeleteRecordings(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  auto parsed = base::ParseJson(r.body);
  struct Entry {
    std::string channelID, filename;
  };
  std::vector<Entry> entries;
  bool shapeOK = parsed.ok() && (parsed->is_object() || parsed->is_null());
  if (shapeOK && parsed->is_object() && parsed->contains("files") && !(*parsed)["files"].is_null()) {
    const Json& files = (*parsed)["files"];
    shapeOK = files.is_array();
    for (size_t i = 0; shapeOK && i < files.size(); ++i) {
      const Json& f = files[i];
      if (f.is_null()) {
        entries.push_back({});
        continue;
      }
      if (!f.is_object()) {
        shapeOK = false;
        break;
      }
      Entry e;
      for (auto [key, dest] : {std::pair<const char*, std::string*>{"channel_id", &e.channelID}, {"filename", &e.filename}}) {
        auto it = f.find(key);
        if (it == f.end() || it->is_null()) continue;
        if (!it->is_string()) {
          shapeOK = false;
          break;
        }
        *dest = it->get<std::string>();
      }
      entries.push_back(std::move(e));
    }
  }
  if (!shapeOK) {
    server::sendJSONError(w, "Invalid request body", 400);
    return;
  }
  // Names that would carry control characters or quotation marks into the event log are refused.
  for (const auto& e : entries) {
    if (HasControlOrQuote(e.channelID) || HasControlOrQuote(e.filename)) {
      server::sendJSONError(w, "Invalid filename", 400);
      return;
    }
  }

  std::string root = recordingsRoot();
  Json errors = Json::array();
  int deleted = 0;
  for (const auto& e : entries) {
    std::string name = LastPathElement(e.filename);
    if (!IsSafePathComponent(e.channelID) || !IsSafePathComponent(name)) {
      errors.push_back(fmt::format("Failed to delete {}: invalid channel ID or file name", name));
      continue;
    }
    std::string path = root + "/" + e.channelID + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      errors.push_back(fmt::format("Failed to delete {}: remove {}: {}", name, path, base::ErrnoText(errno)));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      errors.push_back(fmt::format("Failed to delete {}: not a regular file", name));
      continue;
    }
    if (::unlink(path.c_str()) != 0) {
      errors.push_back(fmt::format("Failed to delete {}: remove {}: {}", name, path, base::ErrnoText(errno)));
      continue;
    }
    logger::Add("INFO", "RECORDING", "Удаление записи | Канал: " + e.channelID + " | Файл: " + name);
    auto rows = database::GetDB()->GetRecordingsByChannel(e.channelID, 1000);
    if (rows.ok()) {
      for (const auto& row : *rows) {
        if (row.Filename == name) {
          database::GetDB()->DeleteRecording(row.ID);
          break;
        }
      }
    }
    ++deleted;
  }
  Json reply = Json::object();
  reply["deleted_count"] = deleted;
  if (!errors.empty()) reply["errors"] = errors;
  reply["total"] = entries.size();
  server::sendJSONResponse(w, errors.empty() ? 200 : 207, reply);
}

void HandleDownload(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  std::string channelID = r.queryValue("channel");
  std::string file = r.queryValue("file");
  if (channelID.empty() || file.empty()) {
    server::sendJSONError(w, "Channel ID and filename required", 400);
    return;
  }
  std::string name = LastPathElement(file);
  if (!IsSafePathComponent(name) || !IsSafePathComponent(channelID) || HasControlOrQuote(name) ||
      HasControlOrQuote(channelID)) {
    server::sendJSONError(w, "Invalid filename", 400);
    return;
  }
  std::string path = recordingsRoot() + "/" + channelID + "/" + name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      server::sendJSONError(w, "File not found", 404);
    } else {
      server::sendJSONError(w, "Error accessing file", 500);
    }
    return;
  }
  // Only regular files: a symbolic link could point anywhere, a directory is no recording.
  if (!S_ISREG(st.st_mode)) {
    server::sendJSONError(w, "File not found", 404);
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    server::sendJSONError(w, "Error opening file", 500);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    server::sendJSONError(w, "Error opening file", 500);
    return;
  }
  const int64_t size = st.st_size;
  const std::string type = contentTypeFor(name);
  w.liftWriteDeadline();

  if (auto range = ParseRange(r.headers.get("Range")); range) {
    if (range->start >= size) {
      w.header().set("Content-Range", fmt::format("bytes */{}", size));
      server::sendPlainError(w, "Range not satisfiable", 416);
      return;
    }
    int64_t end = range->end.value_or(size - 1);
    if (end >= size) end = size - 1;
    int64_t length = end - range->start + 1;
    w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", range->start, end, size));
    w.header().set("Content-Length", std::to_string(length));
    w.header().set("Content-Type", type);
    w.header().set("Accept-Ranges", "bytes");
    w.writeHeader(206);
    copyThrottled(w, fd, static_cast<off_t>(range->start), length);
    return;
  }
  w.header().set("Content-Type", type);
  w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.header().set("Content-Length", std::to_string(size));
  w.header().set("Accept-Ranges", "bytes");
  w.writeHeader(200);
  // The body stops at the size announced even when the file is still being written.
  copyThrottled(w, fd, 0, size);
}

}  // namespace sonarch::handlers
