// The listener's support for endless replies: a client that hangs up or resets ends the wait for the
// source at once; a write without progress fails after the write time-out while a reading client
// keeps its reply past it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "server/conn.h"
#include "server/http_listener.h"
#include "server/test_util.h"

namespace sonarch::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  std::atomic<bool> done{false};
  std::atomic<bool> result{false};
  std::atomic<int64_t> millis{0};
  std::string error;  // written before `done`
};

class StreamTest : public ::testing::Test {
 protected:
  void start(std::function<void(ResponseWriter&, Outcome&)> body) {
    ListenerSettings s;
    s.port = 0;
    s.writeTimeout = 500ms;
    s.shutdownGrace = 5000ms;
    auto out = outcome;
    listener = std::make_unique<HttpListener>(
        s, [out, body](ResponseWriter& w, Request&) { body(w, *out); },
        [](const Request& r) { return r.path == "/stream"; });
    thread = std::thread([this] { (void)listener->serve(); });
    for (int i = 0; i < 3000 && listener->port() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(listener->port(), 0);
  }
  bool finished(std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (!outcome->done && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return outcome->done;
  }
  void TearDown() override {
    if (listener) {
      (void)listener->shutdown();
      thread.join();
    }
  }
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  std::unique_ptr<HttpListener> listener;
  std::thread thread;
};

// Sends the stream's header, then waits on a pipe that nobody writes.
void waitOnSilentSource(ResponseWriter& w, Outcome& o) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  w.write("header");
  w.flush();
  const auto t0 = Clock::now();
  o.result = w.waitForSource(p[0]);
  o.millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  ::close(p[0]);
  ::close(p[1]);
  o.done = true;
}

TEST_F(StreamTest, HangUpOrResetEndsTheWaitForTheSource) {
  start(waitOnSilentSource);
  for (bool reset : {false, true}) {
    outcome->done = false;
    {
      testing::Client c(listener->port());
      ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_NE(c.readUntil("header").find("header"), std::string::npos);
      std::this_thread::sleep_for(200ms);  // the handler is waiting now
      if (reset) {
        linger l{1, 0};  // close with a reset
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    }
    ASSERT_TRUE(finished()) << "reset=" << reset;
    EXPECT_FALSE(outcome->result) << "reset=" << reset;
    EXPECT_LT(outcome->millis, 5000) << "noticed at once, not by a time-out";
  }
}

TEST_F(StreamTest, OutputOfTheSourceEndsTheWait) {
  start([](ResponseWriter& w, Outcome& o) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::thread writer([fd = p[1]] {
      std::this_thread::sleep_for(100ms);
      (void)!::write(fd, "x", 1);
    });
    o.result = w.waitForSource(p[0]);
    writer.join();
    ::close(p[0]);
    ::close(p[1]);
    o.done = true;
  });
  testing::Client c(listener->port());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(finished());
  EXPECT_TRUE(outcome->result);
}

// Writes 1 KiB every 50 ms for `total`, or 64 KiB pieces as fast as it can when `total` is zero, until a
// write fails.
void writeFor(ResponseWriter& w, Outcome& o, std::chrono::milliseconds total) {
  const auto t0 = Clock::now();
  const std::string piece(total.count() ? 1024 : 64 * 1024, 'a');
  bool ok = true;
  while (ok && (total.count() == 0 || Clock::now() - t0 < total)) {
    ok = w.write(piece) && w.flush();
    if (total.count()) std::this_thread::sleep_for(50ms);
  }
  o.result = ok;
  o.error = w.writeError().str();
  o.millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  o.done = true;
}

TEST_F(StreamTest, AReadingClientKeepsItsReplyPastTheWriteTimeout) {
  start([](ResponseWriter& w, Outcome& o) { writeFor(w, o, 2500ms); });
  testing::Client c(listener->port());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.readUntil("0\r\n\r\n", 30s);
  ASSERT_TRUE(finished());
  EXPECT_TRUE(outcome->result) << outcome->error;
  EXPECT_GE(outcome->millis, 2500);
}

TEST_F(StreamTest, AWriteWithoutProgressFailsAfterTheWriteTimeout) {
  start([](ResponseWriter& w, Outcome& o) { writeFor(w, o, 0ms); });
  testing::Client c(listener->port());
  const int small = 4096;
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reads nothing: the buffers fill and the next write makes no progress.
  ASSERT_TRUE(finished(60s));
  EXPECT_FALSE(outcome->result);
  EXPECT_EQ(outcome->error, "i/o timeout");
}

// A file goes out whole over several steps, from its offset, and the socket is left uncorked so the
// last partial segment is not held back.
TEST(ConnFileTest, SendFileMovesEveryByteAndLeavesTheSocketUncorked) {
  char path[] = "/tmp/sonarch-sendfile-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  std::string content((5u << 20) + 1234, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int served = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  ::close(lfd);
  Conn conn(served, "127.0.0.1:1");
  conn.setWriteDeadline(Clock::now() + 30s);

  const size_t offset = 777;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(client, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  const base::Error err = conn.sendFile(file, static_cast<off_t>(offset), content.size() - offset);
  int cork = -1;
  socklen_t corkLen = sizeof cork;
  ASSERT_EQ(::getsockopt(served, IPPROTO_TCP, TCP_CORK, &cork, &corkLen), 0);
  conn.close();
  reader.join();
  ::close(client);
  ::close(file);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(cork, 0);
  EXPECT_TRUE(got == content.substr(offset)) << got.size() << " bytes";
}

// A peer that reset the connection reads as gone (the live streams log it as a disconnect, not as a
// write failure), whichever write path met the reset.
TEST(ConnResetTest, EveryWritePathReportsAResetAsClosed) {
  const std::string piece(64 * 1024, 'x');
  const std::vector<std::pair<std::string, std::function<base::Error(Conn&)>>> paths = {
      {"writeAll", [&](Conn& c) { return c.writeAll(piece.data(), piece.size()); }},
      {"writeParts",
       [&](Conn& c) {
         return c.writeParts({"10000\r\n", piece, "\r\n"});
       }},
  };
  for (const auto& [name, write] : paths) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Conn conn(sv[0], "127.0.0.1:1");
    conn.setWriteDeadline(Clock::now() + 5s);
    ::close(sv[1]);  // the peer is gone: the next write fails with EPIPE
    base::Error err;
    for (int i = 0; i < 4 && !err; ++i) err = write(conn);
    EXPECT_TRUE(err.is(base::ErrorKind::Closed)) << name << ": " << err.message();
    conn.close();
  }
}

}  // namespace
}  // namespace sonarch::server
