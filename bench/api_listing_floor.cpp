// The least work a listing of the archive can do while writing the same JSON as "/api/recordings":
// every channel directory is read, each WAV file stat'ed and its 44-byte header read for the duration,
// the entries sorted newest first and written out as the appliance writes them (same keys, order and
// number forms). Nothing else: no store, no server, no JSON library. Uploaded flags are all false
// (the benchmark archive has no uploads); video files are left out (their duration needs ffprobe).
//
//   api_listing_floor ROOT
// For every line read on stdin it makes one listing and writes "LENGTH\n" and then the JSON to
// stdout, so a harness can take turns with the appliance and time both the same way (request to last
// byte) and compare the bytes.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name, channel;
  int64_t size = 0, duration = 0;
  timespec mtime{};
};

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Whole seconds from the canonical 44-byte header; 0 when it is not one.
int64_t wavSeconds(const unsigned char* h) {
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0)
    return 0;
  const int64_t channels = h[22] | h[23] << 8, rate = le32(h + 24), bits = h[34] | h[35] << 8;
  const int64_t data = static_cast<int32_t>(le32(h + 40));
  if (rate == 0 || channels == 0 || bits < 8) return 0;
  return data / (rate * channels * (bits / 8));
}

bool isWav(const char* n) {
  size_t l = std::strlen(n);
  return l >= 4 && strcasecmp(n + l - 4, ".wav") == 0;
}

void appendString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      out += static_cast<char>(c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '"';
}

void appendDigits(std::string& out, long v, int width) {
  char b[24];
  int n = std::snprintf(b, sizeof b, "%0*ld", width, v);
  out.append(b, static_cast<size_t>(n));
}

// RFC 3339 in local time, fraction without trailing zeros, "Z" for a zero offset.
void appendTime(std::string& out, const timespec& t) {
  tm c;
  localtime_r(&t.tv_sec, &c);
  out += '"';
  appendDigits(out, c.tm_year + 1900, 4);
  out += '-';
  appendDigits(out, c.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, c.tm_mday, 2);
  out += 'T';
  appendDigits(out, c.tm_hour, 2);
  out += ':';
  appendDigits(out, c.tm_min, 2);
  out += ':';
  appendDigits(out, c.tm_sec, 2);
  if (t.tv_nsec != 0) {
    char f[16];
    int n = std::snprintf(f, sizeof f, ".%09ld", t.tv_nsec);
    while (f[n - 1] == '0') --n;
    out.append(f, static_cast<size_t>(n));
  }
  const long off = c.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += off < 0 ? '-' : '+';
    appendDigits(out, a / 3600, 2);
    out += ':';
    appendDigits(out, a % 3600 / 60, 2);
  }
  out += '"';
}

std::string onePass(const std::string& root) {
  std::vector<Entry> list;
  DIR* top = opendir(root.c_str());
  if (!top) return {};
  while (dirent* ch = readdir(top)) {
    if (ch->d_name[0] == '.' || ch->d_type != DT_DIR) continue;
    DIR* d = opendir((root + "/" + ch->d_name).c_str());
    if (!d) continue;
    const int dfd = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_type == DT_DIR || !isWav(e->d_name)) continue;
      struct stat st;
      if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      Entry en{e->d_name, ch->d_name, st.st_size, 0, st.st_mtim};
      const int fd = openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        unsigned char h[44] = {};
        if (pread(fd, h, sizeof h, 0) == 44) en.duration = wavSeconds(h);
        close(fd);
      }
      if (en.duration < 1 && en.size > 0) en.duration = en.size / 32000;
      if (en.duration < 1 && en.size > 1000) en.duration = 1;
      list.push_back(std::move(en));
    }
    closedir(d);
  }
  closedir(top);
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::string out;
  out.reserve(list.size() * 200 + 4);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    const Entry& e = list[i];
    if (i) out += ',';
    out += "{\"filename\":";
    appendString(out, e.name);
    out += ",\"size\":";
    out += std::to_string(e.size);
    out += ",\"created_at\":";
    appendTime(out, e.mtime);
    out += ",\"channel_id\":";
    appendString(out, e.channel);
    out += ",\"duration_seconds\":";
    out += std::to_string(e.duration);
    out += ",\"smb_sent\":false,\"file_type\":\"audio\"}";
  }
  out += "]\n";
  return out;
}

bool writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROOT  (one listing per line on stdin)\n", argv[0]);
    return 2;
  }
  tzset();
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    const std::string json = onePass(argv[1]);
    const std::string head = std::to_string(json.size()) + "\n";
    if (!writeAll(head.data(), head.size()) || !writeAll(json.data(), json.size())) return 1;
  }
  return 0;
}
