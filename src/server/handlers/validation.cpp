/*
 * Judges request strings by their text alone: nothing here opens a device or looks up a path, so
 * an accepted name need not exist. The checks share no state and can be called in any order.
 * Device names and resolutions must match a narrow form, while channel ids and share folders take
 * free text, UTF-8 included, minus a few refused bytes and path parts.
 */
#include "server/handlers/validation.h"

#include <algorithm>
#include <array>

#include "server/handlers/archive_util.h"

namespace sonarch::handlers {

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Empty text is false, which is what refuses "/dev/video" and "1280x".
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::array<std::string_view, 9> kPCMPrefixes = {"hw",     "plughw", "sysdefault", "default", "front",
                                                          "dsnoop", "dmix",   "usbstream",  "pulse"};

}  // namespace

bool IsValidChannelID(std::string_view id) {
  if (id.size() > 255 || !IsSafePathComponent(id)) return false;
  return std::none_of(id.begin(), id.end(), [](char ch) {
    // Without the cast, the bytes of UTF-8 letters would be negative where char is signed and
    // count as control characters.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == '"';
  });
}

bool IsValidAudioDevice(std::string_view name, const std::vector<std::string>& scanned) {
  if (name.empty()) return false;
  // Comes before the character rules, so a scanned name with spaces or brackets passes.
  if (std::find(scanned.begin(), scanned.end(), name) != scanned.end()) return true;
  if (name.front() == '-') return false;
  for (char c : name) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != ',' && c != ':' && c != '=' && c != '-') return false;
  }
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return true;
  // Only the text before the first colon is looked up: "hw:1,0" gives "hw" and passes, "cards:0"
  // gives "cards" and is refused.
  std::string_view pcm = name.substr(0, colon);
  return std::find(kPCMPrefixes.begin(), kPCMPrefixes.end(), pcm) != kPCMPrefixes.end();
}

bool IsValidVideoDevice(std::string_view path) {
  constexpr std::string_view video = "/dev/video";
  if (path.starts_with(video)) return allDigits(path.substr(video.size()));
  for (std::string_view dir : {std::string_view("/dev/v4l/by-id/"), std::string_view("/dev/v4l/by-path/")}) {
    if (!path.starts_with(dir)) continue;
    std::string_view rest = path.substr(dir.size());
    if (rest.empty() || rest == "." || rest == "..") return false;
    for (unsigned char c : rest) {
      if (c == '/' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
  }
  return false;
}

bool IsValidResolution(std::string_view res) {
  auto x = res.find('x');
  if (x == std::string_view::npos) return false;
  // The split is at the first "x", so "1280x720x1" leaves "720x1", which is not all digits.
  return allDigits(res.substr(0, x)) && allDigits(res.substr(x + 1));
}

bool IsValidSMBFolder(std::string_view folder) {
  for (unsigned char c : folder) {
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  size_t start = 0;
  // Walks the segments between slashes: "a/.." yields "a" at 0, then ".." at 2 and is refused,
  // while "a..b" is one segment and passes.
  while (start <= folder.size()) {
    size_t slash = folder.find('/', start);
    if (slash == std::string_view::npos) slash = folder.size();
    if (folder.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace sonarch::handlers
