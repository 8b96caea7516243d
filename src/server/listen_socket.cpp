#include "server/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/unique_fd.h"

namespace sonarch::server {

// ":port" on every address: an IPv6 socket that also takes IPv4, or plain IPv4 where IPv6 is missing.
int openListener(int port, bool ipv4Only, std::string* errText, int* boundPort) {
  base::UniqueFd fd;
  if (!ipv4Only) fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1, zero = 0;
  if (fd) {
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int e = errno;
      fd.reset();
      if (e != EADDRNOTAVAIL && e != EAFNOSUPPORT) {
        *errText = "listen tcp :" + std::to_string(port) + ": bind: " + base::ErrnoText(e);
        return -1;
      }
    }
  }
  if (!fd) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      *errText = std::string("listen tcp :") + std::to_string(port) + ": socket: " + base::ErrnoText(errno);
      return -1;
    }
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      *errText = "listen tcp :" + std::to_string(port) + ": bind: " + base::ErrnoText(errno);
      return -1;
    }
  }
  if (::listen(fd.get(), 512) != 0) {
    *errText = "listen tcp :" + std::to_string(port) + ": listen: " + base::ErrnoText(errno);
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  *boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd.release();
}

}  // namespace sonarch::server
