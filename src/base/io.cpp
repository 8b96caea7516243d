/*
 * Writes whole buffers and creates new files on POSIX calls. One loop serves both write and send,
 * and WriteNewFile runs it between an exclusive open and the optional sync, close and rename. The
 * first error is kept and skips the later steps, except the close and the cleanup.
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/random.h"
#include "base/unique_fd.h"

namespace sonarch::base {

namespace {

template <typename Write>
int writeLoop(std::string_view data, Write write) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // A short write of 3 out of 10 bytes moves p by 3 and leaves n at 7 for the next call.
    const ssize_t w = write(p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  return writeLoop(data, [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

int SendAll(int fd, std::string_view data) {
  return writeLoop(data, [fd](const char* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

Error WriteNewFile(const std::string& path, std::string_view bytes, mode_t mode, const NewFileOptions& opts) {
  if (opts.replace && ::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  // The temporary name shares the directory of the path, since rename cannot cross filesystems.
  const std::string file = opts.rename ? path + ".tmp-" + RandomPassword(12) : path;
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return PathError("open", file, errno);
  Error err;
  if (opts.chmod && ::fchmod(fd.get(), mode) != 0) err = PathError("chmod", file, errno);
  if (!err) {
    if (const int e = WriteAll(fd.get(), bytes)) err = PathError("write", file, e);
  }
  if (!err && opts.sync && ::fsync(fd.get()) != 0) err = PathError(opts.syncOp, file, errno);
  // The close runs even after an earlier error, but its own failure never replaces that error.
  if (fd.close() != 0 && opts.checkClose && !err) err = PathError("close", file, errno);
  if (!err && opts.rename && ::rename(file.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err && opts.removeOnError) ::unlink(file.c_str());
  return err;
}

}  // namespace sonarch::base
