#pragma once
// What the two halves of the FTP server share: socket helpers and the passive listener's state.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/unique_fd.h"

namespace sonarch::server {

namespace ftp {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; anything else unchanged.
sockaddr_storage normalized(const sockaddr_storage& ss);
// The address in text form, IPv4-mapped ones as IPv4.
std::string addressText(const sockaddr_storage& ss);
// SO_SNDTIMEO and SO_RCVTIMEO; a zero duration leaves that direction unbounded.
void setTimeouts(int fd, std::chrono::milliseconds send, std::chrono::milliseconds recv);
// The whole buffer, or false.
bool sendAll(int fd, const char* p, size_t n);

}  // namespace ftp

// One passive listener and the data connection it accepted. The accept task owns the descriptors
// until the session takes the connection; cancel() ends the task at once, and the last owner closes
// whatever is still open.
struct FTPPassive {
  base::UniqueFd listenFd;
  base::UniqueFd wakeFd;
  sockaddr_storage controlPeer{};

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  base::UniqueFd dataFd;  // the accepted connection waiting to be taken
  bool cancelled = false;

  void cancel();
  // The waiting connection, after at most `wait`; -1 when none came.
  int take(std::chrono::milliseconds wait);
};

}  // namespace sonarch::server
