// The recordings archive: the listing, the batch delete and the ranged, throttled download.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/fs.h"
#include "base/log.h"
#include "base/unique_fd.h"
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

// Opens the channel's directory, whose real path must lie below the real recordings root (a link to
// elsewhere counts as missing), and looks at `name` in it without following a link. Returns the
// directory's descriptor with the entry's status in `st`, or the system's error text with its kind.
base::Result<base::UniqueFd> openChannelEntry(const std::string& root, const std::string& channelID,
                                              const std::string& name, struct stat& st) {
  auto opened = base::OpenDirBelow(root, root + "/" + channelID);
  if (!opened) return opened.error();
  base::UniqueFd dirFd(*opened);
  if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    dirFd.reset();
    return base::Error(base::KindOfErrno(err), base::ErrnoText(err));
  }
  return dirFd;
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
  struct Entry {
    std::string channelID, filename;
  };
  std::vector<Entry> entries;
  std::vector<Json> files;
  bool shapeOK = BodyReader(r.body).list("files", files).ok();
  for (size_t i = 0; shapeOK && i < files.size(); ++i) {
    Entry e;
    shapeOK = BodyReader(std::move(files[i])).text("channel_id", e.channelID).text("filename", e.filename).ok();
    entries.push_back(std::move(e));
  }
  if (!shapeOK) {
    server::sendJSONError(w, "Invalid request body", 400);
    return;
  }
  std::string root = recordingsRoot();
  Json errors = Json::array();
  int deleted = 0;
  for (const auto& e : entries) {
    std::string name = LastPathElement(e.filename);
    // Control characters and quotation marks would reach the event log: refused like a bad path.
    if (!IsSafePathComponent(e.channelID) || !IsSafePathComponent(name) || HasControlOrQuote(e.channelID) ||
        HasControlOrQuote(name)) {
      errors.push_back(fmt::format("Failed to delete {}: invalid channel ID or file name", name));
      continue;
    }
    const std::string path = root + "/" + e.channelID + "/" + name;
    struct stat st;
    auto entry = openChannelEntry(root, e.channelID, name, st);
    if (!entry) {
      errors.push_back(fmt::format("Failed to delete {}: remove {}: {}", name, path, entry.error().message()));
      continue;
    }
    const base::UniqueFd closeDir = std::move(*entry);
    const int dirFd = closeDir.get();
    if (!S_ISREG(st.st_mode)) {
      errors.push_back(fmt::format("Failed to delete {}: not a regular file", name));
      continue;
    }
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      errors.push_back(fmt::format("Failed to delete {}: remove {}: {}", name, path, base::ErrnoText(errno)));
      continue;
    }
    logger::Add("INFO", "RECORDING", "Удаление записи | Канал: " + e.channelID + " | Файл: " + name);
    auto rows = database::GetDB()->GetRecordingsByChannel(e.channelID, 1000);
    if (rows.ok()) {
      for (const auto& row : *rows) {
        if (row.Filename == name) {
          base::IgnoreError(database::GetDB()->DeleteRecording(row.ID),
                            "the file is already deleted; the row only feeds the SMB flag");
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
  struct stat st;
  auto entry = openChannelEntry(recordingsRoot(), channelID, name, st);
  if (!entry) {
    // Only what does not exist is "not found"; a channel path that is a file (ENOTDIR) is not.
    if (entry.error().is(base::ErrorKind::NotFound)) {
      server::sendJSONError(w, "File not found", 404);
    } else {
      server::sendJSONError(w, "Error accessing file", 500);
    }
    return;
  }
  const base::UniqueFd closeDir = std::move(*entry);
  const int dirFd = closeDir.get();
  // Only regular files: a symbolic link could point anywhere, a directory is no recording.
  if (!S_ISREG(st.st_mode)) {
    server::sendJSONError(w, "File not found", 404);
    return;
  }
  const base::UniqueFd closer(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  const int fd = closer.get();
  if (fd < 0) {
    server::sendJSONError(w, "Error opening file", 500);
    return;
  }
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
