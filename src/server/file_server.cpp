/*
 * Serves a directory tree over HTTP: files with byte ranges and date conditions, directories as an
 * HTML list of links. RecordingsFileServer() builds the handler, which strips the URL prefix,
 * resolves the rest through confined(), corrects the trailing slash by redirect, and hands over to
 * serveDirectory() or serveFile(). Resolution must come before anything is listed or opened, since
 * it is the step that holds links and ".." to the root. Requests share just the two captured
 * strings; the root is resolved anew each time.
 */
#include "server/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/path.h"
#include "base/unique_fd.h"
#include "server/reply.h"
#include "server/sessions.h"

namespace sonarch::server {

namespace {

std::string contentTypeFor(const std::string& name) {
  const size_t dot = name.rfind('.');
  // The extension includes its dot and is lowered first, so "A.WAV" and "a.wav" get the same type.
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".json") return "application/json";
  if (ext == ".txt" || ext == ".log") return "text/plain; charset=utf-8";
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

std::optional<time_t> parseHttpTime(const std::string& s) {
  tm t{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
  // Text left after "GMT" makes the date invalid, and callers then treat it as no usable date.
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&t);
}

std::string httpTimeOf(time_t t) {
  return httpTime(base::Time(std::chrono::duration_cast<base::Time::duration>(std::chrono::seconds(t))));
}

void sendStatusError(ResponseWriter& w, int err) {
  // ELOOP belongs with the missing files: serveFile() gets it when the last path component is a
  // link.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
    sendPlainError(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    sendPlainError(w, "403 Forbidden", 403);
  } else {
    sendPlainError(w, "500 Internal Server Error", 500);
  }
}

// The real path of `p` when it lies inside `root` (itself a real path).
std::optional<std::string> confined(const std::string& root, const std::string& p, int* err) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) {
    *err = errno;
    return std::nullopt;
  }
  std::string real(buf);
  // realpath has resolved links and "..", so the comparison sees where the path really ends. A
  // target outside the root is reported as ENOENT, which the client cannot tell from a missing
  // file.
  if (base::IsAtOrBelow(real, root)) return real;
  *err = ENOENT;
  return std::nullopt;
}

// If-Unmodified-Since / If-Modified-Since against a modification time (whole seconds).
bool preconditionFailed(const Request& r, time_t mtime) {
  const std::string ius = r.headers.get("If-Unmodified-Since");
  // If-Match takes precedence over the date when both are sent; an unreadable date is ignored.
  if (!ius.empty() && !r.headers.has("If-Match")) {
    if (auto t = parseHttpTime(ius); t && mtime > *t) return true;
  }
  return false;
}

bool notModified(const Request& r, time_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  // An entity tag condition outranks the date, so its mere presence rules out a 304 here.
  if (r.headers.has("If-None-Match")) return false;
  const std::string ims = r.headers.get("If-Modified-Since");
  if (ims.empty()) return false;
  auto t = parseHttpTime(ims);
  // Equality counts as unchanged, because Last-Modified is sent from this same whole-second time.
  return t && mtime <= *t;
}

void writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  // A 304 has no body, so the headers that would describe one are taken out before the status goes
  // out.
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.writeHeader(304);
}

void serveDirectory(ResponseWriter& w, Request& r, const std::string& root, const std::string& dir,
                    const struct stat& st) {
  if (notModified(r, st.st_mtime)) {
    writeNotModified(w);
    return;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) {
    sendPlainError(w, "Error reading directory", 500);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat es {};
    // lstat shows the link itself, so links can be told apart and checked; the later stat()
    // replaces es with the target's data, which then decides between file and directory.
    if (lstat(path.c_str(), &es) != 0) continue;
    if (S_ISLNK(es.st_mode)) {
      // A link is listed only when it stays inside the directory, where it can be served.
      int err = 0;
      auto target = confined(root, path, &err);
      if (!target || stat(target->c_str(), &es) != 0) continue;
    }
    if (S_ISDIR(es.st_mode)) {
      // The slash is added before sorting, so it takes part in the order and also ends up in the
      // link, which saves a redirect.
      names.push_back(name + "/");
    } else if (S_ISREG(es.st_mode)) {
      names.push_back(name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& n : names) {
    std::string href = EscapePath(n);
    const size_t colon = href.find(':'), slash = href.find('/');
    // A colon before the first slash would make a browser read the start of the name as a URL
    // scheme. The "./" prefix prevents that: "a:b.wav" becomes "./a:b.wav".
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) href = "./" + href;
    body += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.header().set("Last-Modified", httpTimeOf(st.st_mtime));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(body);
}

// The file is opened first and examined through the descriptor, so type, size and time belong to
// the very file that is sent, even if the path is replaced meanwhile. The name serves just to
// choose the content type.
void serveFile(ResponseWriter& w, Request& r, const std::string& file, const std::string& name) {
  // The path was already resolved, so a link found at its end now appeared afterwards; O_NOFOLLOW
  // refuses it.
  const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    sendStatusError(w, errno);
    return;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    sendPlainError(w, "404 page not found", 404);
    return;
  }
  const int64_t size = st.st_size;
  auto& h = w.header();
  if (preconditionFailed(r, st.st_mtime)) {
    w.writeHeader(412);
    return;
  }
  if (st.st_mtime > 0) h.set("Last-Modified", httpTimeOf(st.st_mtime));
  if (notModified(r, st.st_mtime)) {
    writeNotModified(w);
    return;
  }
  if (!h.has("Content-Type")) h.set("Content-Type", contentTypeFor(name));
  h.set("Accept-Ranges", "bytes");

  int64_t start = 0, length = size;
  int status = 200;
  std::string range = r.headers.get("Range");
  if (!range.empty()) {
    // If-Range with a date: the range applies only while the file is unchanged since then.
    const std::string ifRange = r.headers.get("If-Range");
    if (!ifRange.empty()) {
      auto t = parseHttpTime(ifRange);
      // An If-Range that is not a date, such as an entity tag, also drops the range, and the whole
      // file is sent.
      if (!t || *t != st.st_mtime) range.clear();
    }
  }
  if (!range.empty()) {
    bool unsatisfiable = false, ignore = false;
    auto br = parseSingleRange(range, size, &unsatisfiable, &ignore);
    // No range and no request to ignore it means 416, with the real size in Content-Range so that
    // the client can ask again. An ignored header falls through to a full 200 reply.
    if (!br && !ignore) {
      h.set("Content-Range", "bytes */" + std::to_string(size));
      sendPlainError(w, "Range not satisfiable", 416);
      return;
    }
    if (br) {
      start = br->start;
      length = br->length;
      status = 206;
      // The last position is inclusive: start 800 and length 200 of 1000 bytes give "bytes
      // 800-999/1000".
      h.set("Content-Range",
            "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size));
    }
  }
  h.set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  // HEAD gets the same status and headers, Content-Length included, but no body.
  if (r.method != "HEAD") w.sendFile(fd.get(), static_cast<off_t>(start), static_cast<size_t>(length));
}

}  // namespace

// Returns a range lying wholly inside the file with a length of at least 1, or nothing with
// exactly one of the two flags set. Malformed text is reported as unsatisfiable, too.
std::optional<ByteRange> parseSingleRange(const std::string& header, int64_t size, bool* unsatisfiable, bool* ignore) {
  *unsatisfiable = false;
  *ignore = false;
  if (header.compare(0, 6, "bytes=") != 0) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  std::string rangeSet = header.substr(6);
  if (rangeSet.find(',') != std::string::npos) {
    *ignore = true;  // several ranges: the whole file is sent
    return std::nullopt;
  }
  auto trim = [](std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  rangeSet = trim(rangeSet);
  const size_t dash = rangeSet.find('-');
  if (dash == std::string::npos) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  const std::string a = trim(rangeSet.substr(0, dash)), b = trim(rangeSet.substr(dash + 1));
  auto number = [](const std::string& s, int64_t* out) {
    // Eighteen digits always fit int64_t, so stoll cannot overflow and throw; signs and inner
    // blanks are refused as non-digits.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
    *out = std::stoll(s);
    return true;
  };
  ByteRange r;
  // No first position means the last n bytes. Of 1000 bytes, "-200" gives start 800 and length
  // 200, while "-5000" is cut to the whole file.
  if (a.empty()) {
    int64_t n = 0;
    if (!number(b, &n) || n == 0 || size == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    if (n > size) n = size;
    r.start = size - n;
    r.length = n;
    return r;
  }
  int64_t s = 0;
  // An empty file fails here for each start, since even 0 is not below its size.
  if (!number(a, &s) || s >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  // An open end runs to the last byte: "900-" of 1000 bytes gives e = 999 and length 100. An end
  // past the file is cut to the same 999.
  int64_t e = size - 1;
  if (!b.empty()) {
    if (!number(b, &e) || e < s) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    if (e >= size) e = size - 1;
  }
  r.start = s;
  r.length = e - s + 1;
  return r;
}

Handler RecordingsFileServer(std::string prefix, std::string outputDir) {
  return [prefix = std::move(prefix), outputDir = std::move(outputDir)](ResponseWriter& w, Request& r) {
    // Files anyone may have placed here (an upload) must never run as this origin's page or script.
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Content-Security-Policy", "sandbox");
    if (r.path.compare(0, prefix.size(), prefix) != 0) {
      sendPlainError(w, "404 page not found", 404);
      return;
    }
    // Needs a prefix that ends in "/": with "/rec/", the path "/rec/a/b.wav" becomes "/a/b.wav".
    // The result is never empty, which the back() calls below rely on.
    const std::string urlPath = r.path.substr(prefix.size() - 1);  // keeps the leading "/"
    const std::string rel = CleanPath(urlPath);
    int err = 0;
    char rootBuf[PATH_MAX];
    // confined() compares real paths, so the root must be resolved as well; otherwise an output
    // directory reached through a link would match nothing.
    if (!realpath(outputDir.c_str(), rootBuf)) {
      sendStatusError(w, errno);
      return;
    }
    const std::string root(rootBuf);
    auto real = confined(root, root + (rel == "/" ? "" : rel), &err);
    if (!real) {
      sendStatusError(w, err);
      return;
    }
    struct stat st {};
    if (stat(real->c_str(), &st) != 0) {
      sendStatusError(w, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      // The listing's links are relative, so the browser must see the directory with a trailing
      // slash. For "/a/day" the target is "day/", relative to "/a/", which works without knowing
      // the prefix.
      if (urlPath.back() != '/') {
        const size_t slash = urlPath.rfind('/');
        std::string loc = EscapePath(urlPath.substr(slash + 1)) + "/";
        if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
        sendRedirect(w, r, loc, 301);
        return;
      }
      serveDirectory(w, r, root, *real, st);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      sendPlainError(w, "404 page not found", 404);
      return;
    }
    if (urlPath.back() == '/') {
      const std::string trimmed = urlPath.substr(0, urlPath.size() - 1);
      // The opposite case: a file asked for as a directory. "/a/x.wav/" gives "../x.wav", which
      // leads back to the file without the slash.
      std::string loc = "../" + EscapePath(trimmed.substr(trimmed.rfind('/') + 1));
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      sendRedirect(w, r, loc, 301);
      return;
    }
    // Passes the requested name beside the real path, so a link is typed by its own extension and
    // not by its target's.
    serveFile(w, r, *real, rel);
  };
}

}  // namespace sonarch::server
