/*
 * Stamps a message with the local time, shows the finished line to the test sink if one is set,
 * and then writes it to standard error. FatalLine takes the same path before it exits.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/io.h"
#include "base/timefmt.h"

namespace sonarch::base {

namespace {
// Atomic, so a sink can be set while other threads log.
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void LogLine(std::string_view message) {
  const CivilTime c = ToLocalCivil(Now());
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (LogSink sink = g_sink.load()) sink(line);
  WriteAll(STDERR_FILENO, line);
}

void FatalLine(std::string_view message) {
  LogLine(message);
  _exit(1);
}

std::string EscapeForLog(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // As unsigned values, UTF-8 bytes from 0x80 up pass unchanged, while a newline becomes "\x0a".
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void SetLogSinkForTest(LogSink sink) { g_sink.store(sink); }

}  // namespace sonarch::base
