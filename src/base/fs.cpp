/*
 * Turns errno values into Errors with a text and a kind, creates directory trees, and opens a
 * directory only when it really lies under a given root. ErrnoText feeds PathError and
 * OpenDirBelow, while ErrnoError keeps the C library's capital letter. errno is read straight
 * after a failing call, because a later call may overwrite it.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/unique_fd.h"

namespace sonarch::base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf(KindOfErrno(err), "{} {}: {}", op, path, ErrnoText(err));
}

Error ErrnoError(int err) { return Error(KindOfErrno(err), std::strerror(err)); }

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return PathError("mkdir", dir, ENOENT);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return NoError();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents come first: "a/b/c" recurses to "a/b", then "a", until a directory exists or no
    // slash is left.
    if (Error e = MkdirAll(dir.substr(0, slash), mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Also covers a trailing slash: for "a/b/" the recursion has just made "a/b", so mkdir reports
    // EEXIST.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return NoError();
    return PathError("mkdir", dir, err);
  }
  return NoError();
}

Result<int> OpenDirBelow(const std::string& root, const std::string& dir) {
  auto failure = [](int err) { return Error(KindOfErrno(err), ErrnoText(err)); };
  char rootBuf[PATH_MAX];
  if (!::realpath(root.c_str(), rootBuf)) return failure(errno);
  // Opened before the path is resolved, so the device and inode comparison can tie this descriptor
  // to the path being judged.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failure(errno);
  char dirBuf[PATH_MAX];
  struct stat byFd {
  }, byPath{};
  if (!::realpath(dir.c_str(), dirBuf) || ::fstat(fd.get(), &byFd) != 0 || ::stat(dirBuf, &byPath) != 0 ||
      byFd.st_dev != byPath.st_dev || byFd.st_ino != byPath.st_ino) {
    return failure(ENOENT);  // changed while we looked
  }
  const std::string_view real(dirBuf), top(rootBuf);
  if (real == top || !IsAtOrBelow(real, top)) return failure(ENOENT);  // strictly below the root
  // The caller now owns the descriptor and must close it.
  return fd.release();
}

}  // namespace sonarch::base
