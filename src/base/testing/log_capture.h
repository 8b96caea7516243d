#pragma once
// The tests' capture of the process log. The log has one sink for the whole process, so one capture is
// live at a time: it clears what an earlier one collected and takes the sink until it is destroyed.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sonarch::base::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines as written: "YYYY/MM/DD HH:MM:SS message\n".
  std::vector<std::string> lines() const;
  // The same without the time prefix and the newline.
  std::vector<std::string> messages() const;
  int count(std::string_view message) const;         // messages equal to `message`
  int countContaining(std::string_view part) const;  // messages holding `part`
  bool has(std::string_view part) const { return countContaining(part) > 0; }
  void clear();
  // Runs in the logging thread with each message, after it was recorded (nullptr: none).
  void setHook(std::function<void(const std::string&)> hook);
};

// The message of one log line: without its time prefix and newline.
std::string LogMessage(std::string_view line);

}  // namespace sonarch::base::testing
