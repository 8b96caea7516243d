/*
 * Drains a descriptor to its end, as lines or as raw pieces, through one read helper that retries
 * interrupted calls. ReadLines carries an unfinished line, or the fact that it is being skipped,
 * from one read to the next.
 */
#include "base/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"

namespace sonarch::base {

namespace {

// One read; retries interrupted reads. 0 at the end, -1 on failure.
ssize_t readOnce(int fd, char* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

Error ReadLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& onLine) {
  std::string line;
  bool skipping = false;  // inside a line that grew past maxLine
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = readOnce(fd, buf.data(), buf.size());
    if (n < 0) return ErrnoError(errno);
    if (n == 0) break;
    std::string_view data(buf.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      if (!skipping) {
        // With a limit of 64, a line of 64 bytes passes and one of 65 is dropped. A trailing "\r"
        // counts, as it is removed only later.
        if (line.size() + part.size() > maxLine) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      // No newline left: the partial line waits for the next read.
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      if (!skipping) {
        std::string_view text(line);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        onLine(text);
      }
      skipping = false;
      line.clear();
    }
  }
  if (!skipping && !line.empty()) onLine(line);
  return NoError();
}

Error ReadPieces(int fd, size_t piece, const std::function<void(std::string_view)>& onPiece) {
  // A zero-length read returns 0, which would look like the end, so the buffer holds at least one
  // byte.
  std::vector<char> buf(piece > 0 ? piece : 1);
  for (;;) {
    const ssize_t n = readOnce(fd, buf.data(), buf.size());
    if (n < 0) return ErrnoError(errno);
    if (n == 0) return NoError();
    onPiece(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

}  // namespace sonarch::base
