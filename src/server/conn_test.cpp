/*
 * Drives Conn over a local socket pair, with the test holding the far end as a plain descriptor.
 * The tests cover the order in which bytes are delivered and the errors that end a wait.
 */
#include "server/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace sonarch::server {
namespace {

using namespace std::chrono_literals;

// A connection over one end of a socket pair; the test writes to and closes the other end.
struct Pair {
  Pair() {
    int sv[2];
    // Conn owns sv[0] and releases it; the test must close just the other end.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    conn = std::make_unique<Conn>(sv[0], "test");
    peer = sv[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void closePeer() {
    ::close(peer);
    // Marks the end as closed so that the destructor does not close the number a second time.
    peer = -1;
  }
  std::unique_ptr<Conn> conn;
  int peer = -1;
};

TEST(Conn, ReadsWhatIsUnreadFirstThenTheSocketThenTheEnd) {
  Pair p;
  ASSERT_EQ(::write(p.peer, "world", 5), 5);
  p.conn->unread("hello ");
  p.conn->setReadDeadline(SteadyClock::now() + 5s);
  EXPECT_FALSE(p.conn->waitReadable());
  std::string got;
  // Smaller than either piece, so the text arrives as "hell", "o ", "worl", "d": the reader must
  // loop, and the unread bytes must come first.
  char buf[4];
  while (got.size() < 11) {
    auto n = p.conn->readSome(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");
  p.closePeer();
  auto end = p.conn->readSome(buf, sizeof buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST(Conn, ADeadlineOrACloseEndsTheWaitWithItsError) {
  Pair p;
  char buf[8];
  p.conn->setReadDeadline(SteadyClock::now() + 50ms);
  auto late = p.conn->readSome(buf, sizeof buf);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "i/o timeout");
  EXPECT_TRUE(late.error().is(base::ErrorKind::TimedOut));
  base::Error wait = p.conn->waitReadable();
  EXPECT_EQ(wait.message(), "i/o timeout");

  // With the expired deadline removed, close() is the only cause left for the errors below.
  p.conn->setReadDeadline(kNoDeadline);
  p.conn->close();
  auto closed = p.conn->readSome(buf, sizeof buf);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "use of closed network connection");
  EXPECT_EQ(p.conn->waitReadable().message(), "use of closed network connection");
}

}  // namespace
}  // namespace sonarch::server
