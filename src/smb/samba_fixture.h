#pragma once
// Test and benchmark helpers: a real Samba server (smbd) on 127.0.0.1 at a free high port, with every
// state directory under a temporary directory of its own, and loopback listeners that misbehave.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace sonarch::smb::testing {

// Runs argv (looked up on PATH) with `input` on its standard input; its exit status, or -1.
int runProgram(const std::vector<std::string>& argv, const std::string& input = "", std::string* output = nullptr);

// A free TCP port on 127.0.0.1 (bound and released at once).
int freePort();

class SambaServer {
 public:
  static constexpr const char* kUser = "root";
  static constexpr const char* kPassword = "Secr3t!pw";
  static constexpr const char* kShare = "rec";

  // `alsoIPv6`: listen on ::1 as well as on 127.0.0.1.
  explicit SambaServer(bool alsoIPv6 = false);
  ~SambaServer();

  // True when smbd and smbpasswd exist and we may run them (root).
  static bool available();

  // Writes the configuration, adds the user and starts smbd; waits until the port accepts.
  bool start();
  // Stops smbd and every process it started, by pid.
  void stop();
  // Freezes (SIGSTOP) or thaws (SIGCONT) smbd and everything it started: connections stay open and
  // the server answers nothing.
  void freeze();
  void thaw();
  bool setPassword(const std::string& password);

  int port() const { return port_; }
  const std::string& root() const { return root_; }
  std::string shareDir() const { return root_ + "/share"; }
  pid_t pid() const { return pid_; }

 private:
  std::vector<pid_t> processes() const;  // smbd and its descendants
  std::vector<pid_t> helpers() const;    // processes smbd started that run with our configuration
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ipv6_ = false;
};

// Accepts every connection and never sends a byte.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  void loop();
  base::UniqueFd fd_;
  int port_ = 0;
  base::UniqueFd wakeRead_, wakeWrite_;
  void* thread_ = nullptr;
};

std::string makeTempDir(const std::string& prefix);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);

}  // namespace sonarch::smb::testing
