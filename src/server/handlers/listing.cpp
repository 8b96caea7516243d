/*
 * Lists a file or directory and renders the result as JSON, either as an object tree or straight
 * as text. ListPath fills a listing from the file system and sorts it with directories first,
 * comparing names without regard to case through a UTF-8 aware folding. Both JSON forms write the
 * same keys in the same order, so a field added to one belongs in the other too.
 */
#include "server/handlers/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace sonarch::handlers {

namespace {

base::Time modTime(const struct stat& st) {
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

FileItem itemOf(std::string name, std::string path, const struct stat& st) {
  return FileItem{std::move(name), std::move(path), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), modTime(st)};
}

void appendItem(std::string& out, const FileItem& f) {
  out += "{\"name\":";
  base::AppendWireString(out, f.Name);
  out += ",\"path\":";
  base::AppendWireString(out, f.Path);
  out += f.IsDir ? ",\"is_dir\":true,\"size\":" : ",\"is_dir\":false,\"size\":";
  out += std::to_string(f.Size);
  out += ",\"mod_time\":\"";
  out += base::FormatRFC3339(f.ModTime);
  out += "\"}";
}

// The C library's Unicode case table, independent of the process's own locale.
locale_t utf8Locale() {
  // Created once, even with several threads, and kept for the life of the process. It is null when
  // the system lacks this locale, which LowerName allows for.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// The code point decides the length: U+0436 is below 0x800 and becomes 0xD0 0xB6, since 0x436 >> 6
// is 0x10 and the low six bits are 0x36.
void appendUtf8(std::string& out, wint_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string LowerName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    // Decode one sequence; anything malformed is copied byte by byte.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    wint_t cp = n == 4 ? (c & 0x07) : n == 3 ? (c & 0x0F) : (c & 0x1F);
    // Keeps the loop from reading past the end when the name stops in the middle of a sequence.
    bool ok = n != 0 && i + n <= name.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(name[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok || loc == static_cast<locale_t>(nullptr)) {
      // Moves on by one byte only, so a valid character right after a bad byte is still decoded.
      out += name[i];
      ++i;
      continue;
    }
    appendUtf8(out, ::towlower_l(cp, loc));
    i += n;
  }
  return out;
}

void SortItems(std::vector<FileItem>& items) {
  struct Keyed {
    std::string lower;
    FileItem* item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  // Each name is folded once here instead of at every comparison. The pointers stay valid because
  // items is not changed until the sort is done.
  for (auto& f : items) keyed.push_back({LowerName(f.Name), &f});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.item->IsDir != b.item->IsDir) return a.item->IsDir;
    if (a.lower != b.lower) return a.lower < b.lower;
    // Settles names that differ only in case, so the order is fixed: A.wav, a.wav, B.wav.
    return a.item->Name < b.item->Name;
  });
  std::vector<FileItem> sorted;
  sorted.reserve(items.size());
  for (auto& k : keyed) sorted.push_back(std::move(*k.item));
  items = std::move(sorted);
}

base::Json ToJson(const FileItem& f) {
  base::Json j = base::Json::object();
  j["name"] = f.Name;
  j["path"] = f.Path;
  j["is_dir"] = f.IsDir;
  j["size"] = f.Size;
  j["mod_time"] = base::FormatRFC3339(f.ModTime);
  return j;
}

base::Json ToJson(const DirectoryListing& l) {
  base::Json j = base::Json::object();
  j["current_path"] = l.CurrentPath;
  j["parent_path"] = l.ParentPath;
  j["is_dir"] = l.IsDir;
  j["items"] = base::Json::array();
  for (const auto& f : l.Items) j["items"].push_back(ToJson(f));
  return j;
}

std::string ListingToWire(const DirectoryListing& l) {
  std::string out;
  out.reserve(96 + l.Items.size() * (l.CurrentPath.size() + 120));
  out += "{\"current_path\":";
  base::AppendWireString(out, l.CurrentPath);
  out += ",\"parent_path\":";
  base::AppendWireString(out, l.ParentPath);
  out += l.IsDir ? ",\"is_dir\":true,\"items\":[" : ",\"is_dir\":false,\"items\":[";
  for (size_t i = 0; i < l.Items.size(); ++i) {
    if (i > 0) out += ',';
    appendItem(out, l.Items[i]);
  }
  out += "]}\n";
  return out;
}

ListError ListPath(const std::string& path, DirectoryListing& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ListError::NotFound;
  out.CurrentPath = path;
  const size_t slash = path.rfind('/');
  // The root has no parent, /a.wav has / and /rec/a.wav has /rec. This expects an absolute path
  // without a slash at its end.
  out.ParentPath = path == "/" ? "" : slash == 0 ? "/" : path.substr(0, slash);
  out.IsDir = S_ISDIR(st.st_mode);
  out.Items.clear();
  if (!out.IsDir) {
    out.Items.push_back(itemOf(path.substr(slash + 1), path, st));
    return ListError::None;
  }
  // Closes the descriptor if fdopendir fails. After the hand-over fd is still usable for fstatat,
  // until closedir.
  base::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned) return ListError::Unreadable;
  const int fd = owned.get();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) return ListError::Unreadable;
  owned.release();  // the stream owns it now; closedir closes it
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each time because a failed fstatat below sets it.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    // Describes a link itself, so a link to a directory is listed with is_dir false, while the
    // stat above follows the path that was asked for.
    if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    out.Items.push_back(itemOf(std::string(name), prefix + e->d_name, est));
  }
  // Read before closedir, which may change errno.
  const bool failed = errno != 0;
  ::closedir(dir);
  // out then holds an unsorted part of the entries; it is complete only with ListError::None.
  if (failed) return ListError::Unreadable;
  SortItems(out.Items);
  return ListError::None;
}

}  // namespace sonarch::handlers
