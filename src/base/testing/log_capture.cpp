#include "base/testing/log_capture.h"

#include <mutex>

#include "base/log.h"

namespace sonarch::base::testing {

namespace {

constexpr size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "

struct Store {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> hook;
};

// Never destroyed: a thread of the code under test may still log while the process exits.
Store& store() {
  static Store* s = new Store();
  return *s;
}

void sink(std::string_view line) {
  Store& s = store();
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(s.mu);
    s.lines.emplace_back(line);
    hook = s.hook;
  }
  if (hook) hook(LogMessage(line));
}

}  // namespace

std::string LogMessage(std::string_view line) {
  std::string m(line.size() > kPrefix ? line.substr(kPrefix) : line);
  if (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

LogCapture::LogCapture() {
  clear();
  setHook(nullptr);
  SetLogSinkForTest(&sink);
}

LogCapture::~LogCapture() {
  SetLogSinkForTest(nullptr);
  setHook(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
  Store& s = store();
  std::lock_guard lk(s.mu);
  return s.lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const std::string& l : lines()) out.push_back(LogMessage(l));
  return out;
}

int LogCapture::count(std::string_view message) const {
  int n = 0;
  for (const std::string& m : messages()) n += m == message;
  return n;
}

int LogCapture::countContaining(std::string_view part) const {
  int n = 0;
  for (const std::string& m : messages()) n += m.find(part) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  Store& s = store();
  std::lock_guard lk(s.mu);
  s.lines.clear();
}

void LogCapture::setHook(std::function<void(const std::string&)> hook) {
  Store& s = store();
  std::lock_guard lk(s.mu);
  s.hook = std::move(hook);
}

}  // namespace sonarch::base::testing
