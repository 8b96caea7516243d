/*
 * Opens, binds and listens on one TCP socket, and reports the port it really got. IPv6 with IPv4
 * accepted on the same socket is tried first; when the host has no usable IPv6, fd falls back to
 * -1 and the IPv4 branch starts afresh. Each failure path closes what it opened and fills the
 * error text, so the caller owns a descriptor only on success.
 */
#include "server/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace sonarch::server {

// ":port" on every address: an IPv6 socket that also takes IPv4, or plain IPv4 where IPv6 is missing.
int openListener(int port, bool ipv4Only, std::string* errText, int* boundPort) {
  int fd = -1;
  if (!ipv4Only) fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1, zero = 0;
  if (fd >= 0) {
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set explicitly because the system default may restrict IPv6 sockets to IPv6.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved first, since close() may change errno.
      const int e = errno;
      ::close(fd);
      fd = -1;
      // Only a missing IPv6 address or family leads to IPv4; a port in use, for instance, is
      // reported at once.
      if (e != EADDRNOTAVAIL && e != EAFNOSUPPORT) {
        *errText = "listen tcp :" + std::to_string(port) + ": bind: " + base::ErrnoText(e);
        return -1;
      }
    }
  }
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *errText = std::string("listen tcp :") + std::to_string(port) + ": socket: " + base::ErrnoText(errno);
      return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      *errText = "listen tcp :" + std::to_string(port) + ": bind: " + base::ErrnoText(errno);
      ::close(fd);
      return -1;
    }
  }
  if (::listen(fd, 512) != 0) {
    *errText = "listen tcp :" + std::to_string(port) + ": listen: " + base::ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel picks the port, so it has to be asked. The storage type has room for
  // either address family.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace sonarch::server
