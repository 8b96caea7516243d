#pragma once
// What the VPN unit tests share: a private working directory with the store and the event log, a
// capture of the process log, short timings, and a tool runner that records argv and answers from a
// script instead of running anything.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vpn/vpn_util.h"

namespace sonarch::vpn::testing {

// The working directory of the test binary (store in data/, event log logs.json, TMPDIR tmp/).
const std::string& WorkDir();

std::vector<std::string> LogLines();
void ClearLog();
bool LogHas(const std::string& part);
std::vector<std::string> EventMessages(const std::string& category);

// Waits until pred holds, at most `limit`.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Records every run; answers each argv (joined by blanks) from the first rule whose prefix matches.
class FakeTools {
 public:
  struct Rule {
    std::string prefix;
    int status = 0;
    std::string output;
  };
  void on(const std::string& prefix, int status, const std::string& output = "");
  ToolRunner runner();
  std::vector<std::string> calls();
  int count(const std::string& prefix);
  void clear();

 private:
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> calls_;
};

// Objects that detached tasks may still use after their test: kept reachable for the life of the binary.
void KeepAlive(std::shared_ptr<void> object);
template <typename T>
T* Keep(T* object) {
  KeepAlive(std::shared_ptr<void>(object, [](void*) {}));
  return object;
}

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace sonarch::vpn::testing
