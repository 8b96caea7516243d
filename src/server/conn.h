#pragma once
// One accepted TCP connection with deadline-bound reads and writes. Every wait is a poll() bounded by the
// deadline, and another thread may close the connection to wake it. The descriptor itself is released
// only by the destructor, so its number is never reused while some thread still polls it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace sonarch::server {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class Conn {
 public:
  // Takes ownership of a connected socket; makes it non-blocking.
  Conn(int fd, std::string remoteAddr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Bytes read (> 0), 0 at the end of the stream, or the error ("i/o timeout" when the read deadline
  // passed, "use of closed network connection" after close()).
  base::Result<size_t> readSome(char* buf, size_t len);
  // Waits until data can be read (or the peer closed) within the read deadline.
  base::Error waitReadable();
  base::Error writeAll(const char* data, size_t len);
  // Writes the parts one after another with as few system calls as the socket allows, copying none.
  base::Error writeParts(std::initializer_list<std::string_view> parts);
  // Sends `len` bytes of an open file from `offset` with sendfile(2), the socket corked meanwhile.
  base::Error sendFile(int fileFd, off_t offset, size_t len);

  // Bytes read ahead that belong to whoever reads next (a connection taken over after its request).
  void unread(std::string data) { pending_ = std::move(data) + pending_; }

  // Long replies: a write that makes no progress for `d` fails ("i/o timeout") even without a write
  // deadline, so a client that stopped reading cannot hold the reply for ever. Zero: no such bound.
  void setWriteStall(std::chrono::milliseconds d) { writeStall_.store(std::chrono::nanoseconds(d).count()); }
  // Waits, without a time-out, until `fd` (a program's output) can be read or the client has gone (it
  // hung up or reset, or close() was called): true for the first, false for the second.
  bool waitSourceReadable(int fd);

  // Caps the kernel's send buffer of the socket (the kernel doubles the value for its bookkeeping).
  void setSendBuffer(size_t bytes);

  void setReadDeadline(Deadline d) { readDeadline_.store(d.time_since_epoch().count()); }
  void setWriteDeadline(Deadline d) { writeDeadline_.store(d.time_since_epoch().count()); }
  Deadline readDeadline() const { return Deadline(Deadline::duration(readDeadline_.load())); }
  Deadline writeDeadline() const { return Deadline(Deadline::duration(writeDeadline_.load())); }

  // Shuts the socket down both ways: blocked calls return, later ones fail.
  void close();
  // Ends our side after an error reply, then reads and drops what the client still sends for up to
  // `wait` (at most `limit` bytes), so the client can read the reply instead of meeting a reset.
  void lingerClose(std::chrono::milliseconds wait, size_t limit);
  bool closed() const { return closed_.load(); }
  const std::string& remoteAddr() const { return remote_; }

 private:
  // Waits for `events` until the deadline; the error on time-out or close.
  // `also` is a second deadline (the write-stall bound), kept when it comes first.
  base::Error waitFor(short events, const std::atomic<int64_t>& deadline, int64_t also);
  // The end of the write-stall bound counted from now (none without one).
  int64_t stallEnd() const;

  base::UniqueFd fd_;
  std::string remote_;
  std::string pending_;  // only the reading thread touches it
  std::atomic<int64_t> readDeadline_;
  std::atomic<int64_t> writeDeadline_;
  std::atomic<int64_t> writeStall_{0};
  std::atomic<bool> closed_{false};
};

// "ip:port" of a socket address ("[ip]:port" for IPv6; IPv4-mapped addresses in their IPv4 form).
std::string FormatSockAddr(const void* sockaddr);

}  // namespace sonarch::server
