#pragma once
// The process log: one line per call on standard error, "YYYY/MM/DD HH:MM:SS message", written with a
// single write so lines from different threads never interleave.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace sonarch::base {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with exit status 1 at once (no destructors run).
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Escapes control characters (and DEL) of a value that came from outside before it reaches the log,
// so a request cannot forge log lines.
std::string EscapeForLog(std::string_view value);

// Tests may capture the log; the sink receives each complete line including its newline.
using LogSink = void (*)(std::string_view line);
void SetLogSinkForTest(LogSink sink);

}  // namespace sonarch::base
