#pragma once
// File-system helpers shared by every subsystem: the system's error texts in the program's lower-case
// form, and directory creation with parents.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonarch::base {

// strerror's text with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", e.g. "mkdir data: not a directory".
Error PathError(std::string_view op, std::string_view path, int err);
// strerror(err) as the C library writes it ("Broken pipe"), with the kind of `err`.
Error ErrnoError(int err);
// Creates `dir` and its missing parents with `mode`; an existing directory (also one another
// creator made meanwhile) is no error, an existing non-directory is.
Error MkdirAll(const std::string& dir, mode_t mode = 0755);

// Opens the directory `dir` (symbolic links followed) when its real path lies strictly below the
// real path of `root`; returns the descriptor (O_CLOEXEC), or the system's error text ("not a directory")
// with its kind. A directory that lies elsewhere gives "no such file or directory" (NotFound), so a
// caller cannot tell it from a missing one. The descriptor is checked to be the directory found at that
// real path, so swapping a link in afterwards changes nothing.
Result<int> OpenDirBelow(const std::string& root, const std::string& dir);

}  // namespace sonarch::base
