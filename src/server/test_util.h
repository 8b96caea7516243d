/*
 * Gives server tests two ways to look at a reply: in memory, by passing a handler a FakeWriter and
 * a Request from MakeRequest, or over a real loopback connection through Client. Client collects
 * received bytes in one buffer that its reading methods share, so what one call leaves there is
 * seen by the next. Waits are bounded by a deadline, so a server that stays silent makes a test
 * fail rather than hang.
 */
#pragma once
// Test helpers: a recording ResponseWriter and a raw-socket HTTP client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "server/http.h"

namespace sonarch::server::testing {

// Records what a handler sends in public fields for the test to inspect. Writes and flushes report
// success, so a handler's paths for a failed write are not reached with it.
class FakeWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    // The first status wins; a later call does not change it.
    if (code == 0) code = s;
    sent = true;
  }
  bool write(std::string_view d) override {
    // A body without an explicit status implies 200, as in HTTP servers generally.
    if (code == 0) code = 200;
    sent = true;
    body.append(d);
    return true;
  }
  bool flush() override { return true; }
  bool sendFile(int fd, off_t offset, size_t length) override {
    if (code == 0) code = 200;
    std::string buf(length, '\0');
    // pread takes the offset as an argument and leaves the descriptor's own file position alone. A
    // failed read adds nothing to the body.
    const ssize_t n = pread(fd, buf.data(), length, offset);
    body.append(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
    return true;
  }
  void liftWriteDeadline() override {}
  std::shared_ptr<Conn> hijack() override { return nullptr; }
  bool headerSent() const override { return sent; }
  int status() const override { return code; }

  Headers headers;
  int code = 0;
  bool sent = false;
  std::string body;
};

// Waits (generously) for a condition; false when it never came.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Splits the target as a server would: "/a%20b?x=1" gives the path "/a b" and the raw query "x=1".
// Headers are left for the test to add.
inline Request MakeRequest(const std::string& method, const std::string& target, const std::string& body = "") {
  Request r;
  r.method = method;
  r.target = target;
  const size_t q = target.find('?');
  // The result is dereferenced unchecked, so the path must hold valid percent escapes. A '+' stays
  // a plus sign here.
  r.path = *PercentDecode(target.substr(0, q), false);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.query = Query::Parse(r.rawQuery);
  r.body = body;
  r.remoteAddr = "127.0.0.1:40000";
  return r;
}

// A blocking TCP client of 127.0.0.1, from `source` (another loopback address stands in for another
// client machine).
class Client {
 public:
  // A failed bind or connect does not throw; the test learns of it from connected().
  explicit Client(int port, const char* source = nullptr) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (source) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      inet_pton(AF_INET, source, &s.sin_addr);
      // The port in `s` stays zero, so the system picks a free one and just the address is fixed.
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the test program. A partial send counts as failure too.
    return ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until `marker` appears (or the connection ends / the wait runs out); returns everything read.
  std::string readUntil(const std::string& marker, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (buf_.find(marker) == std::string::npos && readMore(end)) {
    }
    return buf_;
  }
  // Reads one reply with a Content-Length body; removes it from the buffer.
  std::string readReply(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    size_t hdrEnd;
    while ((hdrEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      // On a time-out or a closed connection the test gets whatever had arrived, possibly nothing.
      if (!readMore(end)) return take(buf_.size());
    }
    size_t len = 0;
    const size_t cl = lower(buf_.substr(0, hdrEnd)).find("content-length: ");
    // 16 is the length of "content-length: ". Lowercasing keeps positions, so the index found in
    // the copy fits buf_ as well. Without the header the length stays 0 and the reply ends after
    // its headers.
    if (cl != std::string::npos) len = std::stoul(buf_.substr(cl + 16));
    while (buf_.size() < hdrEnd + 4 + len) {
      if (!readMore(end)) break;
    }
    // With the header end at 40 and a length of 10, 40 + 4 + 10 = 54 bytes are taken; anything
    // beyond them stays for the next reply.
    return take(std::min(buf_.size(), hdrEnd + 4 + len));
  }
  // True when the server closed the connection within the wait.
  bool closedWithin(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    // Data that still arrives is kept in the buffer; the loop ends at the close or the deadline,
    // and eof_ tells which.
    while (readMore(end)) {
    }
    return eof_;
  }
  std::string& buffer() { return buf_; }
  int fd() const { return fd_.get(); }

 private:
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::string take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Waits for one chunk until `end`. Callers pass the same deadline on every round, so a slow
  // trickle of data cannot stretch the total wait.
  bool readMore(std::chrono::steady_clock::time_point end) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n <= 0) {
      // Set on an orderly close and on a receive error such as a reset, and it stays set, so later
      // reads return at once.
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  base::UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace sonarch::server::testing
