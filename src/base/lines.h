#pragma once
// Reading a child's error output to its end. A reader that stops early leaves the pipe full and the
// program blocked on its next message, so these readers never stop before the output ends.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace sonarch::base {

// Reads `fd` line by line until its end, handing each line (without "\n" and a trailing "\r") to
// `onLine`. A line longer than `maxLine` bytes is skipped to its end and reading goes on with the next.
// Returns the read failure, or no error at the end of the output.
Error ReadLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& onLine);

// Reads `fd` in pieces of at most `piece` bytes until its end, handing each non-empty piece to
// `onPiece`. Returns the read failure, or no error at the end of the output.
Error ReadPieces(int fd, size_t piece, const std::function<void(std::string_view)>& onPiece);

}  // namespace sonarch::base
