#pragma once
// Writing whole buffers and new files.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonarch::base {

// Writes all of `data` to `fd`, going on after short writes and EINTR. Returns 0, or the errno of
// the write that failed.
int WriteAll(int fd, std::string_view data);
// The same through send(MSG_NOSIGNAL), for sockets.
int SendAll(int fd, std::string_view data);

// How WriteNewFile creates its file. The file is always opened O_EXCL | O_NOFOLLOW, so a link
// planted at the path is never followed.
struct NewFileOptions {
  // An existing file at the path is removed first ("remove" error) instead of being an error.
  bool replace = false;
  // fchmod to the mode after creating, so the umask cannot narrow it.
  bool chmod = false;
  // fsync before closing; `syncOp` names the step in its error.
  bool sync = false;
  const char* syncOp = "sync";
  // Written under a random name beside the path, then renamed over it: readers see the old file or
  // the new one whole. Errors of the steps before the rename name the temporary file.
  bool rename = false;
  // A failing close is an error.
  bool checkClose = true;
  // A partly written file is removed when a step fails.
  bool removeOnError = true;
};

// Creates the file `path` holding `bytes` with `mode`. Errors read "<step> <path>: <errno text>".
Error WriteNewFile(const std::string& path, std::string_view bytes, mode_t mode, const NewFileOptions& opts = {});

}  // namespace sonarch::base
