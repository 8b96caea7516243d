/*
 * Moves bytes over a non-blocking socket: a transfer tries the system call first and, when the
 * kernel has no data or no room, sleeps in waitFor() and tries again. Deadlines and the closed
 * flag are atomics, so another thread can change them while a transfer waits. close() sets the
 * flag before shutting the socket down, so a thread woken by the shutdown finds it on its next
 * pass. Writers also carry a stall bound that is renewed whenever bytes leave.
 */
#include "server/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fs.h"

namespace sonarch::server {

namespace {

// The same count as kNoDeadline, so storing that deadline switches the bound off. Being the
// largest value, it also loses each std::min() against a real deadline.
constexpr int64_t kNone = Deadline::max().time_since_epoch().count();

base::Error closedError() { return base::Error("use of closed network connection"); }
base::Error timeoutError() { return base::Error(base::ErrorKind::TimedOut, "i/o timeout"); }

}  // namespace

Conn::Conn(int fd, std::string remoteAddr)
    : fd_(fd), remote_(std::move(remoteAddr)), readDeadline_(kNone), writeDeadline_(kNone) {
  const int flags = fcntl(fd_.get(), F_GETFL, 0);
  // Non-blocking mode makes recv and send return EAGAIN instead of sleeping, which is what leads
  // the transfers into waitFor() and its deadlines.
  if (flags >= 0) fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

Conn::~Conn() = default;

void Conn::close() {
  // The exchange lets just the first caller shut the socket down, so repeated or concurrent calls
  // are harmless.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

// Belongs on the reading thread, because readSome() touches pending_. Our sending side ends first,
// so the client sees the end of the reply while its remaining bytes are drained. The previous read
// deadline is replaced.
void Conn::lingerClose(std::chrono::milliseconds wait, size_t limit) {
  if (closed_.load()) return;
  ::shutdown(fd_.get(), SHUT_WR);
  setReadDeadline(SteadyClock::now() + wait);
  char buf[16384];
  size_t total = 0;
  while (total < limit) {
    const auto n = readSome(buf, sizeof buf);
    // A time-out, a read error and the end of the stream all just stop the draining; close()
    // follows in each case.
    if (!n || *n == 0) break;
    total += *n;
  }
  close();
}

void Conn::setSendBuffer(size_t bytes) {
  // The option takes an int, so a larger size is clamped instead of wrapping to a negative number.
  const int n = static_cast<int>(std::min<size_t>(bytes, INT32_MAX));
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &n, sizeof n);  // only a bound: failure costs nothing else
}

int64_t Conn::stallEnd() const {
  const int64_t stall = writeStall_.load();
  // Adds nanoseconds to a raw clock count, so it relies on the steady clock ticking in
  // nanoseconds.
  return stall > 0 ? SteadyClock::now().time_since_epoch().count() + stall : kNone;
}

bool Conn::waitSourceReadable(int fd) {
  for (;;) {
    if (closed_.load()) return false;
    // The client is watched for hang-up only, so bytes it sends do not end the wait. Its state is
    // tested before the source's: when both are ready, the departed client wins.
    pollfd p[2] = {{fd_.get(), POLLRDHUP, 0}, {fd, POLLIN, 0}};
    const int r = ::poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
    if (p[1].revents) return true;  // data, the end of the output or an error: the read tells which
  }
}

// The deadline comes by reference and is loaded on each pass. With the one-second cap on poll(), a
// deadline moved by another thread during the wait is noticed within about a second.
base::Error Conn::waitFor(short events, const std::atomic<int64_t>& deadline, int64_t also) {
  for (;;) {
    if (closed_.load()) return closedError();
    int timeoutMs = 1000;
    const int64_t d = std::min(deadline.load(), also);
    if (d != kNone) {
      const auto now = SteadyClock::now().time_since_epoch().count();
      if (now >= d) return timeoutError();
      // Rounds up to whole milliseconds: 1500000 ns left gives 2 ms. Rounding down would turn the
      // last fraction into a zero time-out and spin until the deadline.
      const int64_t leftMs = (d - now + 999999) / 1000000;
      if (leftMs < timeoutMs) timeoutMs = static_cast<int>(leftMs);
    }
    pollfd p{fd_.get(), events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno != EINTR) return base::ErrnoError(errno);
    // Errors and hang-ups count as ready too; the caller's next recv or send reports what
    // happened.
    if (r > 0) return base::NoError();
  }
}

base::Error Conn::waitReadable() {
  if (!pending_.empty()) return base::NoError();
  return waitFor(POLLIN, readDeadline_, kNone);
}

base::Result<size_t> Conn::readSome(char* buf, size_t len) {
  // Returned without topping up from the socket, so a call may yield fewer bytes than asked for
  // although more are waiting.
  if (!pending_.empty() && !closed_.load()) {
    const size_t n = std::min(len, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  for (;;) {
    if (closed_.load()) return closedError();
    // A client that always has a byte ready must meet the deadline as well.
    const int64_t d = readDeadline_.load();
    if (d != kNone && SteadyClock::now().time_since_epoch().count() >= d) return timeoutError();
    const ssize_t n = ::recv(fd_.get(), buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::ErrnoError(errno);
    if (base::Error e = waitFor(POLLIN, readDeadline_, kNone)) return e;
  }
}

base::Error Conn::writeAll(const char* data, size_t len) {
  int64_t stall = stallEnd();
  while (len > 0) {
    if (closed_.load()) return closedError();
    const ssize_t n = ::send(fd_.get(), data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      // Progress restarts the stall bound: a slow reader may take long overall as long as some
      // bytes leave within each stall period.
      stall = stallEnd();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::ErrnoError(errno);
    if (base::Error err = waitFor(POLLOUT, writeDeadline_, stall)) return err;
  }
  return base::NoError();
}

base::Error Conn::writeParts(std::initializer_list<std::string_view> parts) {
  constexpr size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  size_t count = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    // Only non-empty parts count towards the eight. The check runs before anything is sent, so
    // this failure leaves no partial output.
    if (count == kMaxParts) return base::Error("too many parts");
    // iovec has no const form; sendmsg only reads the bytes, so the cast changes nothing.
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  iovec* next = iov;
  int64_t stall = stallEnd();
  while (count > 0) {
    if (closed_.load()) return closedError();
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n > 0) {
      // Skips the parts that went out whole, then trims the one cut short. With parts of 100 and
      // 50 bytes and n = 120, the first is dropped, n becomes 20, and the second goes on at its
      // byte 20 with 30 left.
      while (count > 0 && static_cast<size_t>(n) >= next->iov_len) {
        n -= static_cast<ssize_t>(next->iov_len);
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + n;
        next->iov_len -= static_cast<size_t>(n);
      }
      stall = stallEnd();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::ErrnoError(errno);
    if (base::Error err = waitFor(POLLOUT, writeDeadline_, stall)) return err;
  }
  return base::NoError();
}

base::Error Conn::sendFile(int fileFd, off_t offset, size_t len) {
  // Corked while the file goes out, so only full segments leave (with no delay set on the socket, each
  // piece the kernel moves would otherwise leave at once, however small); the last one leaves when the
  // cork comes off. Steps of a few MiB keep the stop flag and the stall deadline looked at while a
  // large file goes out in one piece on a fast link.
  const int on = 1, off = 0;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  constexpr size_t kStep = 2u << 20;
  int64_t stall = stallEnd();
  base::Error result = base::NoError();
  while (len > 0) {
    if (closed_.load()) {
      result = closedError();
      break;
    }
    const size_t chunk = len > kStep ? kStep : len;
    // sendfile advances offset itself, so only len is adjusted below.
    const ssize_t n = ::sendfile(fd_.get(), fileFd, &offset, chunk);
    if (n > 0) {
      len -= static_cast<size_t>(n);
      stall = stallEnd();
      continue;
    }
    if (n == 0) {
      // The file ended before len bytes were sent, for instance because it shrank meanwhile.
      // Without this exit the loop would never finish.
      result = base::Error("unexpected end of file");
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = base::ErrnoError(errno);
      break;
    }
    if (base::Error err = waitFor(POLLOUT, writeDeadline_, stall)) {
      result = err;
      break;
    }
  }
  // The loop leaves by break, never by return, so that the cork comes off after a failure as well.
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  return result;
}

std::string FormatSockAddr(const void* sa) {
  const auto* addr = static_cast<const sockaddr*>(sa);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr v4;
      // The last four of the sixteen address bytes hold the IPv4 address, already in network
      // order.
      std::memcpy(&v4, &in6->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Another address family yields an empty string, not an error.
  return "";
}

}  // namespace sonarch::server
