#include "server/handlers/archive_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/process.h"
#include "base/unique_fd.h"
#include "optimization/timings.h"

namespace sonarch::handlers {

namespace {

// Each byte is widened to unsigned before its shift; as a plain int, a high byte moved by 24 would
// run into the sign bit.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int32_t les32(const unsigned char* p) { return static_cast<int32_t>(le32(p)); }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads up to n bytes at off; returns the count read (short at end of file), -1 on error.
ssize_t preadFull(int fd, unsigned char* buf, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
    if (r < 0) {
      // An interrupted read is no failure: the same offset is tried again.
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// ext has to be given in lower case, because only the letters A to Z of the name are folded.
bool iequalsSuffix(std::string_view name, std::string_view ext) {
  if (name.size() < ext.size()) return false;
  auto tail = name.substr(name.size() - ext.size());
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

}  // namespace

// Works in two passes. The first takes the format from the 44 buffered bytes; the second, run when
// no data size came out of that, follows the chunk sizes through the file. In the usual layout fmt
// fills bytes 12 to 35, so the first loop stops at 36 and the second finds data there without
// another read.
int64_t wavDurationFromFd(int fd) {
  // Zero filled, so the comparisons on a file shorter than 44 bytes see zeros and not leftover
  // stack contents.
  unsigned char h[44] = {};
  const ssize_t got = preadFull(fd, h, sizeof h, 0);
  if (got < 0) return 0;
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return 0;

  int64_t dataSize = 0, rate = 0, channels = 0, bits = 0;
  int64_t pos = 12;
  // Any position below 36 leaves the 8 bytes of a chunk's id and size inside the buffer.
  while (pos < 36) {
    const unsigned char* c = h + pos;
    int64_t size = les32(c + 4);
    // Stops before a negative data size is stored; the second pass meets that chunk again and
    // keeps its value.
    if (size < 0) break;
    if (std::memcmp(c, "data", 4) == 0) {
      dataSize = size;
    } else if (std::memcmp(c, "fmt ", 4) == 0 && size >= 16 && pos + 24 <= 44) {
      channels = le16(c + 10);
      rate = le32(c + 12);
      bits = le16(c + 22);
    }
    pos += 8 + size;
  }

  if (dataSize == 0) {
    // The header's sizes are placeholders or the chunks are laid out differently: walk the file.
    int64_t off = 12;
    // With fmt at 12 and a LIST chunk of 4 bytes at 36, off goes 12, 36, 48; the header at 48 lies
    // past the buffer and is read from the file. The format is not looked for again here.
    for (;;) {
      unsigned char ch[8];
      if (off + 8 <= got) {
        std::memcpy(ch, h + off, 8);  // already read with the header (the usual 44-byte layout)
      } else if (preadFull(fd, ch, sizeof ch, static_cast<off_t>(off)) != 8) {
        dataSize = 0;
        break;
      }
      int64_t size = les32(ch + 4);
      // Tested before the sign check, so a negative data size is returned as a negative duration,
      // which ListingDuration replaces by an estimate.
      if (std::memcmp(ch, "data", 4) == 0) {
        dataSize = size;
        break;
      }
      if (size < 0) {
        dataSize = 0;
        break;
      }
      off += 8 + size;
      if (off > std::numeric_limits<off_t>::max() - 8) {
        dataSize = 0;
        break;
      }
    }
  }

  // Keeps the divisor above zero: with fewer than 8 bits, bits / 8 would be 0.
  if (rate == 0 || channels == 0 || bits == 0 || bits < 8) return 0;
  // Cannot overflow: the largest factors, 4294967295 * 65535 * 8191, give about 2.3e18, below the
  // 64-bit limit of about 9.2e18.
  int64_t bytesPerSecond = rate * channels * (bits / 8);
  return dataSize / bytesPerSecond;
}

int64_t GetWavDuration(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  return wavDurationFromFd(fd.get());
}

int64_t parseProbeSeconds(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return 0;
  std::string_view digits = text;
  // from_chars does not accept a leading plus sign.
  if (digits.front() == '+') digits.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The number must use up the whole text, so "5 6" gives 0. from_chars also accepts "nan" and
  // "inf", hence the finite check.
  if (ec != std::errc() || p != digits.data() + digits.size() || !std::isfinite(v)) return 0;
  // Converting a double outside the int64_t range is undefined, so values such as 1e300 are
  // dropped before the cast.
  if (v >= 9.2e18 || v <= -9.2e18) return 0;
  return static_cast<int64_t>(v);  // truncates toward zero
}

int64_t GetVideoDuration(const std::string& path) {
  // "file:" keeps a name that looks like a protocol or an option from being read as one.
  std::vector<std::string> argv = {
      "ffprobe",     "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
      "file:" + path};
  auto r = base::RunWithTimeout(argv, optimization::GetTimings().ffprobeTimeout, /*combined=*/false);
  if (!r.ok() || r->timedOut || !r->status.success()) return 0;
  return parseProbeSeconds(r->output);
}

MediaKind KindOfFile(std::string_view name) {
  if (iequalsSuffix(name, ".mp4") || iequalsSuffix(name, ".mkv") || iequalsSuffix(name, ".avi")) {
    return MediaKind::Video;
  }
  if (iequalsSuffix(name, ".wav")) return MediaKind::Audio;
  return MediaKind::None;
}

int64_t ListingDuration(MediaKind kind, int64_t size, int64_t measured) {
  int64_t d = measured;
  // 1000000 bytes of video give 2 seconds, and so do 64000 bytes of audio. A video of 400000 bytes
  // divides to 0 and is raised to 1 below.
  if (d < 1 && size > 0) d = size / (kind == MediaKind::Video ? 500000 : 32000);
  if (d < 1 && size > 1000) d = 1;
  return d;
}

bool IsSafePathComponent(std::string_view s) {
  if (s.empty() || s == ".") return false;
  if (s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos) return false;
  // Two dots are refused anywhere, so "a..b" fails as well, while ".hidden" passes.
  return s.find("..") == std::string_view::npos;
}

std::string LastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps the last character, so a path of slashes alone has shrunk to exactly
  // this.
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool HasControlOrQuote(std::string_view s) {
  // Read as unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char and count
  // as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"') return true;
  }
  return false;
}

base::Json ToJson(const RecordingInfo& r) {
  base::Json j = base::Json::object();
  j["filename"] = r.Filename;
  j["size"] = r.Size;
  j["created_at"] = base::FormatRFC3339(r.CreatedAt);
  j["channel_id"] = r.ChannelID;
  j["duration_seconds"] = r.DurationSeconds;
  j["smb_sent"] = r.SMBSent;
  j["file_type"] = r.FileType;
  return j;
}

namespace {

// Field order and formatting must match ToJson; a field added to one has to be added to the other.
void appendRecording(std::string& out, const RecordingInfo& r) {
  out += "{\"filename\":";
  base::AppendWireString(out, r.Filename);
  out += ",\"size\":";
  out += std::to_string(r.Size);
  out += ",\"created_at\":";
  base::AppendWireString(out, base::FormatRFC3339(r.CreatedAt));
  out += ",\"channel_id\":";
  base::AppendWireString(out, r.ChannelID);
  out += ",\"duration_seconds\":";
  out += std::to_string(r.DurationSeconds);
  out += ",\"smb_sent\":";
  out += r.SMBSent ? "true" : "false";
  out += ",\"file_type\":";
  base::AppendWireString(out, r.FileType);
  out += '}';
}

}  // namespace

std::vector<std::string> RecordingsToWireBlocks(const std::vector<RecordingInfo>& list) {
  // Blocks of about 256 KiB, each allocated once: one growing string would hold up to twice the reply
  // while it is copied into a larger one.
  constexpr size_t kBlock = 256 * 1024;
  std::vector<std::string> blocks;
  std::string cur;
  cur.reserve(kBlock + 4096);
  cur += '[';
  bool first = true;
  for (const auto& r : list) {
    if (!first) cur += ',';
    first = false;
    appendRecording(cur, r);
    // Checked after a whole entry, so a block overshoots by at most that entry; the extra 4096
    // bytes reserved absorb it without a reallocation.
    if (cur.size() >= kBlock) {
      blocks.push_back(std::move(cur));
      cur = std::string();
      cur.reserve(kBlock + 4096);
    }
  }
  cur += "]\n";
  cur.shrink_to_fit();
  blocks.push_back(std::move(cur));
  return blocks;
}

std::string RecordingsToWire(const std::vector<RecordingInfo>& list) {
  std::string out;
  for (const std::string& b : RecordingsToWireBlocks(list)) out += b;
  return out;
}

void SortRecordings(std::vector<RecordingInfo>& list) {
  // The comparison must stay strict: std::sort requires that equal times compare false both ways.
  std::sort(list.begin(), list.end(),
            [](const RecordingInfo& a, const RecordingInfo& b) { return a.CreatedAt > b.CreatedAt; });
}

namespace {

// Closing the stream also closes the descriptor given to fdopendir, so that descriptor is closed
// by hand only when fdopendir failed.
struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};

void listChannelDir(int rootFd, const std::string& root, const std::string& channel, const SMBLookupFactory& smb,
                    std::vector<RecordingInfo>& out) {
  base::UniqueFd owned(::openat(rootFd, channel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned) return;
  const int fd = owned.get();
  DirCloser dir{::fdopendir(fd)};
  if (!dir.d) return;
  owned.release();  // the stream owns it now
  std::function<bool(const std::string&)> uploaded;
  while (dirent* e = ::readdir(dir.d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || e->d_type == DT_DIR) continue;
    MediaKind kind = KindOfFile(name);
    if (kind == MediaKind::None) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files: the download and delete endpoints act on nothing else.
    if (!S_ISREG(st.st_mode)) continue;
    RecordingInfo info;
    info.Filename = std::string(name);
    info.Size = st.st_size;
    info.CreatedAt = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    info.ChannelID = channel;
    int64_t measured = 0;
    if (kind == MediaKind::Audio) {
      const base::UniqueFd ffd(::openat(fd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (ffd) measured = wavDurationFromFd(ffd.get());
      info.FileType = "audio";
    } else {
      measured = GetVideoDuration(root + "/" + channel + "/" + info.Filename);
      info.FileType = "video";
    }
    info.DurationSeconds = ListingDuration(kind, info.Size, measured);
    if (smb) {
      if (!uploaded) uploaded = smb(channel);
      info.SMBSent = uploaded ? uploaded(info.Filename) : false;
    }
    out.push_back(std::move(info));
  }
}

}  // namespace

base::Result<std::vector<RecordingInfo>> ListRecordings(const std::string& root, const SMBLookupFactory& smb) {
  base::UniqueFd owned(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned) return base::Error("Error reading recordings directory");
  const int rootFd = owned.get();
  DirCloser dir{::fdopendir(rootFd)};
  if (!dir.d) return base::Error("Error reading recordings directory");
  owned.release();  // the stream owns it now
  std::vector<std::string> channels;
  while (dirent* e = ::readdir(dir.d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(rootFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) channels.emplace_back(name);
  }
  std::vector<RecordingInfo> out;
  for (const auto& ch : channels) listChannelDir(rootFd, root, ch, smb, out);
  SortRecordings(out);
  return out;
}

std::optional<ByteRange> ParseRange(std::string_view header) {
  auto eq = header.find('=');
  // Exactly one equals sign is allowed.
  if (eq == std::string_view::npos || header.find('=', eq + 1) != std::string_view::npos) return std::nullopt;
  if (header.substr(0, eq) != "bytes") return std::nullopt;
  std::string_view rangeSet = header.substr(eq + 1);
  auto dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int64_t> {
    if (digits.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      int d = c - '0';
      // Tests for overflow before multiplying. At v = 922337203685477580 a further 7 gives exactly
      // the maximum, while an 8 saturates.
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
        v = std::numeric_limits<int64_t>::max();  // saturate; keep checking the remaining characters
      } else {
        v = v * 10 + d;
      }
    }
    return v;
  };
  auto start = number(rangeSet.substr(0, dash));
  // An empty start, as in "bytes=-500", is refused too.
  if (!start) return std::nullopt;
  std::string_view endText = rangeSet.substr(dash + 1);
  ByteRange r{*start, std::nullopt};
  if (!endText.empty()) {
    auto end = number(endText);
    // A list such as "0-1,5-9" fails here, because its end text "1,5-9" contains a comma.
    if (!end || *end < *start) return std::nullopt;
    r.end = *end;
  }
  return r;
}

}  // namespace sonarch::handlers
