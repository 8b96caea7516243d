/*
 * Drives a live listener through real client sockets and checks framing, limits, time-outs,
 * eviction and shutdown as a client sees them. The fixture runs serve() on its own thread, and the
 * handler talks to the test through shared atomic flags: a test waits on inSlow to know a request
 * is inside the handler, then sets release to let it end. Server state is read through the
 * listener's counters, polled with eventually() because connection threads run at their own pace.
 * A test that joins the serving thread itself must also reset the listener, since TearDown joins
 * whenever a listener is left.
 */
#include "server/http_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/conn.h"
#include "server/reply.h"
#include "server/test_util.h"

namespace sonarch::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;

// A listener on a free port serving a few test routes, with short time-outs.
class ListenerTest : public ::testing::Test {
 protected:
  // Returns once the port is bound, so a test may connect right away. The port is always replaced
  // by 0, which lets the system pick a free one.
  void start(ListenerSettings s = {}) {
    s.port = 0;
    // A value equal to the ListenerSettings default counts as "not set" and is shortened; anything
    // else, such as 300ms or 60000ms, passes through. These comparisons must follow the defaults
    // in http_listener.h, or the tests run with the long time-outs.
    if (s.readTimeout == std::chrono::milliseconds(30000)) s.readTimeout = 2000ms;
    if (s.writeTimeout == std::chrono::milliseconds(30000)) s.writeTimeout = 2000ms;
    if (s.idleTimeout == std::chrono::milliseconds(120000)) s.idleTimeout = 2000ms;
    if (s.shutdownGrace == std::chrono::milliseconds(30000)) s.shutdownGrace = 5000ms;
    // Handlers share only `flags` (not the fixture): a connection thread may outlive the test body.
    auto flags = this->flags;
    listener = std::make_unique<HttpListener>(
        s,
        [flags](ResponseWriter& w, Request& r) {
          // Counts handlers still running, so that TearDown can wait for the detached connection
          // threads to leave them.
          ++flags->busy;
          handle(*flags, w, r);
          --flags->busy;
        },
        [](const Request& r) { return r.path == "/long"; });
    // serve() blocks until shutdown. serveErr is a plain field written by this thread, so read it
    // only after the join.
    thread = std::thread([this] { serveErr = listener->serve(); });
    ASSERT_TRUE(eventually([this] { return listener->port() != 0; }));
  }
  void TearDown() override {
    // Must come before shutdown(): a handler still looping on release would otherwise hold
    // shutdown() for the whole grace.
    release = true;
    if (listener) {
      (void)listener->shutdown();
      thread.join();
    }
    // Joining the serving thread says nothing about the detached connection threads, and
    // shutdown() does not wait for taken-over connections, hence this separate wait.
    EXPECT_TRUE(eventually([this] { return flags->busy == 0; }));
  }
  struct Flags {
    std::atomic<bool> release{false};
    std::atomic<int> inSlow{0};
    std::atomic<int> busy{0};
  };
  // Static, so that it cannot reach the fixture, which may be gone while a connection thread still
  // runs. Whatever it needs comes in through the flags.
  static void handle(Flags& f, ResponseWriter& w, Request& r) {
    auto& release = f.release;
    auto& inSlow = f.inSlow;
    if (r.path == "/echo") {
      base::Json o = base::Json::object();
      o["body"] = r.body;
      o["method"] = r.method;
      o["path"] = r.path;
      o["query"] = r.queryValue("q");
      o["x_username"] = r.headers.has("X-Username");
      o["x_role"] = r.headers.has("X-Role");
      sendJSONResponse(w, 200, o);
    } else if (r.path == "/slow" || r.path == "/long") {
      // Only ever goes up: it counts requests that have entered, not those now waiting. The two
      // paths behave alike here and differ only in the longReply predicate, which matches "/long".
      ++inSlow;
      while (!release) std::this_thread::sleep_for(10ms);
      w.write("done");
    } else if (r.path == "/big") {
      w.header().set("Content-Type", "application/octet-stream");
      std::string chunk(64 * 1024, 'x');
      // 1024 chunks of 64 KiB make 64 MiB, far more than the socket buffers are expected to take,
      // so an unread reply blocks in write(). A false from write() ends the loop.
      for (int i = 0; i < 1024 && !release; ++i) {
        if (!w.write(chunk)) break;
      }
    } else if (r.path == "/hijack") {
      // Holds the taken-over connection until released, as the WebSocket feed does.
      auto conn = w.hijack();
      if (!conn) return;
      // Raised after hijack(), so a test that sees it knows the connection has already left the
      // Active phase.
      ++inSlow;
      while (!release && !conn->closed()) std::this_thread::sleep_for(10ms);
      // serveConnection() returns without closing a connection that was taken over, so the handler
      // closes it.
      conn->close();
    } else if (r.path == "/stream") {
      w.write("first");
      // Pushes the header out before the body's length is known, which forces chunked framing.
      w.flush();
      w.write("second");
    } else {
      sendPlainError(w, "404 page not found", 404);
    }
  }

  std::shared_ptr<Flags> flags = std::make_shared<Flags>();
  // These references bind to members of *flags, so flags has to be declared, and thereby
  // initialised, before them.
  std::atomic<bool>& release = flags->release;
  std::atomic<int>& inSlow = flags->inSlow;
  std::unique_ptr<HttpListener> listener;
  std::thread thread;
  base::Error serveErr;
};

TEST_F(ListenerTest, KeepAliveAndPipelinedRequests) {
  start();
  Client c(listener->port());
  ASSERT_TRUE(c.connected());
  // Both requests go out in one send. The second is then normally in the server's buffer when the
  // first reply ends, and serveConnection() goes on from its offset without waiting for the
  // socket.
  c.send("GET /echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo?q=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  std::string a = c.readReply();
  std::string b = c.readReply();
  EXPECT_NE(a.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(a.find("\"query\":\"1\""), std::string::npos) << a;
  EXPECT_NE(b.find("\"body\":\"abc\",\"method\":\"POST\""), std::string::npos) << b;
  EXPECT_NE(b.find("\"query\":\"2\""), std::string::npos) << b;
}

TEST_F(ListenerTest, IdentityHeadersAreStrippedInEveryCaseAndCopy) {
  start();
  Client c(listener->port());
  c.send(
      "GET /echo HTTP/1.1\r\nHost: x\r\nX-Username: admin\r\nx-username: root\r\nX-ROLE: admin\r\n"
      "x-role: admin\r\n\r\n");
  std::string a = c.readReply();
  // Matches the two keys side by side, so it relies on the JSON object keeping insertion order;
  // sorted keys would put x_role first.
  EXPECT_NE(a.find("\"x_username\":false,\"x_role\":false"), std::string::npos) << a;
}

TEST_F(ListenerTest, OversizedBodyGets413InTheErrorEnvelope) {
  start();
  Client c(listener->port());
  // Declares 2000000 bytes against the default limit of 1048576 and sends none of them: the
  // refusal has to come from the declared length alone.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
  std::string a = c.readReply();
  EXPECT_NE(a.find("HTTP/1.1 413 "), std::string::npos) << a;
  EXPECT_NE(a.find("{\"error\":true,\"message\":\"Request body too large\",\"result\":false}\n"), std::string::npos)
      << a;
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST_F(ListenerTest, ChunkedBodyOverTheLimitIsRefusedToo) {
  start();
  Client c(listener->port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(64 * 1024, 'a');
  char size[16];
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  // Sixteen chunks of 65536 bytes reach the 1048576 limit exactly and the 17th passes it. A failed
  // send is no error here, as the server may already have closed.
  for (int i = 0; i < 20; ++i) {
    if (!c.send(std::string(size) + chunk + "\r\n")) break;
  }
  EXPECT_NE(c.readUntil("\r\n\r\n").find(" 413 "), std::string::npos);
}

TEST_F(ListenerTest, HeaderSizeIsBounded) {
  start();
  Client c(listener->port());
  // 40000 bytes in one field exceed the 32768 allowed for the whole header.
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n");
  EXPECT_NE(c.readUntil("\r\n\r\n").find("HTTP/1.1 431 "), std::string::npos);
}

TEST_F(ListenerTest, MalformedRequestsGet400) {
  start();
  // In turn: no valid request line, a broken percent escape, "*" with a method other than OPTIONS,
  // and an encoded NUL in the path. Each gets a new client because replyError() ends the
  // connection.
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    Client c(listener->port());
    c.send(bad);
    EXPECT_NE(c.readUntil("\r\n\r\n").find(" 400 "), std::string::npos) << bad;
  }
}

TEST_F(ListenerTest, ExpectContinueIsAnswered) {
  start();
  Client c(listener->port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(c.readUntil("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  // Empties the buffer so that the interim 100 response cannot be taken for the final reply.
  c.buffer().clear();
  c.send("hi");
  EXPECT_NE(c.readReply().find("\"body\":\"hi\""), std::string::npos);
}

TEST_F(ListenerTest, FlushedRepliesAreChunkedAndHeadHasNoBody) {
  start();
  Client c(listener->port());
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string a = c.readUntil("0\r\n\r\n");
  EXPECT_NE(a.find("Transfer-Encoding: chunked"), std::string::npos) << a;
  // The flush keeps the two writes apart: chunks of 5 and 6 bytes, then the zero-length chunk that
  // ends the body.
  EXPECT_NE(a.find("5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << a;

  Client h(listener->port());
  h.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?q=after HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = h.readUntil("after");
  // First and last match being the same place means there is just one JSON body in the stream, the
  // one that answers the GET.
  EXPECT_EQ(all.find("{\"body\""), all.rfind("{\"body\"")) << "HEAD must not carry the body: " << all;
  EXPECT_NE(all.find("after"), std::string::npos);
}

TEST_F(ListenerTest, Http10ConnectionsCloseAfterTheReply) {
  start();
  Client c(listener->port());
  c.send("GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_NE(c.readUntil("}").find("HTTP/1.0 200 OK"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST_F(ListenerTest, Http10KeepAliveIsAnsweredInKind) {
  start();
  Client c(listener->port());
  c.send("GET /echo?q=a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string a = c.readReply();
  EXPECT_NE(a.find("Connection: keep-alive"), std::string::npos) << a;
  // Carries no keep-alive of its own; being answered at all shows that the first reply left the
  // connection open.
  c.send("GET /echo?q=b HTTP/1.0\r\n\r\n");
  EXPECT_NE(c.readReply().find("\"query\":\"b\""), std::string::npos);
}

TEST_F(ListenerTest, IdleAndReadTimeoutsCloseTheConnection) {
  ListenerSettings s;
  s.idleTimeout = 300ms;
  s.readTimeout = 300ms;
  start(s);
  Client idle(listener->port());
  idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.readReply();
  EXPECT_TRUE(idle.closedWithin(3s));

  Client slow(listener->port());
  slow.send("GET /echo HTTP/1.1\r\nHost: x\r\n");  // never finishes its header
  EXPECT_TRUE(slow.closedWithin(3s));
}

TEST_F(ListenerTest, WriteTimeoutCutsOrdinaryRepliesButNotLongOnes) {
  ListenerSettings s;
  s.writeTimeout = 300ms;
  start(s);
  Client c(listener->port());
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Five times the 300 ms write time-out, which runs from the moment the header was read.
  std::this_thread::sleep_for(1500ms);  // do not read: the reply cannot be written in time
  EXPECT_TRUE(c.closedWithin(10s)) << c.buffer().size();
  EXPECT_LT(c.buffer().size(), 64u << 20) << "the reply should have been cut";

  release = false;
  Client l(listener->port());
  l.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([this] { return inSlow >= 1; }));
  // The handler writes nothing during this pause. An ordinary reply would be past its deadline of
  // 300 ms when "done" is written; a long one has no deadline, only a limit on a write that makes
  // no progress.
  std::this_thread::sleep_for(600ms);  // longer than the write time-out
  release = true;
  EXPECT_NE(l.readReply().find("done"), std::string::npos);
}

TEST_F(ListenerTest, ShutdownWaitsForRequestsInProgressAndClosesIdleOnes) {
  start();
  Client idle(listener->port());
  idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  // The reply can arrive before endRequest() has marked the connection Idle. Either order ends in
  // a close: shutdown() closes waiting connections, and one still Active is closed when its
  // request ends.
  idle.readReply();
  Client busy(listener->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([this] { return inSlow >= 1; }));

  std::atomic<bool> done{false};
  base::Error shutdownErr;
  std::thread t([&] {
    shutdownErr = listener->shutdown();
    done = true;
  });
  EXPECT_TRUE(idle.closedWithin(3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "shutdown must wait for the open request";
  // The connect may fail, or succeed in the backlog of a socket about to be closed; both count as
  // not served.
  Client late(listener->port());
  EXPECT_TRUE(!late.connected() || late.closedWithin(3s)) << "no new connections after shutdown";
  release = true;
  std::string reply = busy.readReply();
  EXPECT_NE(reply.find("done"), std::string::npos);
  // The handler had written nothing before shutdown began, so the reply's header is still open to
  // the stopping flag that the writer was given.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  t.join();
  EXPECT_TRUE(shutdownErr.ok()) << shutdownErr.message();
  thread.join();
  EXPECT_TRUE(serveErr.ok());
  // Makes TearDown skip its shutdown and join; joining a thread a second time throws.
  listener.reset();
}

TEST_F(ListenerTest, ShutdownGivesUpAfterTheGrace) {
  ListenerSettings s;
  s.shutdownGrace = 300ms;
  start(s);
  Client busy(listener->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([this] { return inSlow >= 1; }));
  base::Error err = listener->shutdown();
  EXPECT_FALSE(err.ok());
  release = true;
  // serve() ends although the request is still open, because connection threads are detached. The
  // listener may go too: each of those threads holds its own reference to the state.
  thread.join();
  listener.reset();
}

TEST(ListenerLifecycleTest, ShutdownBeforeServeMeansServeNeverListens) {
  ListenerSettings s;
  s.port = 0;
  HttpListener l(
      s, [](ResponseWriter&, Request&) {}, nullptr);
  // Returns at once, with nothing active and nobody serving, but leaves the stopping mark that
  // serve() checks before it opens a port.
  EXPECT_TRUE(l.shutdown().ok());
  EXPECT_TRUE(l.serve().ok());
  EXPECT_EQ(l.port(), 0);
}

TEST(ListenerLifecycleTest, PortInUseIsAnError) {
  ListenerSettings s;
  s.port = 0;
  HttpListener a(
      s, [](ResponseWriter&, Request&) {}, nullptr);
  std::thread t([&] { (void)a.serve(); });
  ASSERT_TRUE(eventually([&] { return a.port() != 0; }));
  s.port = a.port();
  HttpListener b(
      s, [](ResponseWriter&, Request&) {}, nullptr);
  // Runs on the test's own thread because it is expected to fail at once; had the port opened,
  // this call would block.
  base::Error err = b.serve();
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("bind: address already in use"), std::string::npos) << err.message();
  (void)a.shutdown();
  t.join();
}

constexpr const char* kGet = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";

// A client that made one request and now keeps its connection idle.
std::unique_ptr<Client> idleClient(int port, const char* source = nullptr) {
  // The source address lets one machine pose as several clients, which the per-address limits tell
  // apart.
  auto c = std::make_unique<Client>(port, source);
  c->send(kGet);
  EXPECT_NE(c->readReply().find("200 OK"), std::string::npos);
  return c;
}

TEST_F(ListenerTest, AFullServerClosesTheLongestIdleConnectionForANewcomer) {
  ListenerSettings s;
  s.maxConnections = 3;
  s.idleTimeout = 60000ms;
  start(s);
  auto oldest = idleClient(listener->port(), "127.0.0.3");
  // Waits until endRequest() has stamped the first connection's idle time, so that it is surely
  // older than the next two.
  ASSERT_TRUE(eventually([&] { return listener->waitingCount() == 1; }));
  auto middle = idleClient(listener->port(), "127.0.0.4");
  auto young = idleClient(listener->port(), "127.0.0.5");
  ASSERT_TRUE(eventually([&] { return listener->waitingCount() == 3; }));

  Client operatorClient(listener->port(), "127.0.0.2");
  operatorClient.send(kGet);
  EXPECT_NE(operatorClient.readReply(5s).find("200 OK"), std::string::npos) << "the newcomer must get in";
  EXPECT_TRUE(oldest->closedWithin(5s)) << "the longest idle connection makes room";
  middle->send(kGet);
  EXPECT_NE(middle->readReply().find("200 OK"), std::string::npos) << "the others stay";
  EXPECT_LE(listener->connectionCount(), 3u);
}

// A client that never finishes its header waits for a request as much as an idle one does: at the
// limit the one that has waited longest goes, whichever of the two it is. A request whose header was
// read (its body still coming) is in progress and stays.
TEST_F(ListenerTest, AFullServerClosesTheLongestWaitingConnectionAlsoInItsHeader) {
  ListenerSettings s;
  s.maxConnections = 4;
  s.idleTimeout = 60000ms;
  // Long enough that the unfinished headers and the half-sent body are not ended by a time-out;
  // only eviction can close them.
  s.readTimeout = 60000ms;
  start(s);
  Client inHeader(listener->port(), "127.0.0.3");
  inHeader.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(eventually([&] { return listener->waitingCount() == 1; }));
  Client inBody(listener->port(), "127.0.0.4");
  inBody.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // The declared 10 bytes are held although only 3 have come. It also proves that the header was
  // read, so this connection cannot be displaced.
  ASSERT_TRUE(eventually([&] { return listener->bodyBytesHeld() == 10; }));
  auto idle = idleClient(listener->port(), "127.0.0.5");
  Client lateHeader(listener->port(), "127.0.0.6");
  lateHeader.send("GET /echo HTTP/1.1\r\n");
  // Three waiting (inHeader, idle, lateHeader) plus the one in its body fill the four slots. A
  // connection in its header keeps its accept time as its age, so inHeader is the oldest.
  ASSERT_TRUE(eventually([&] { return listener->waitingCount() == 3 && listener->connectionCount() == 4; }));

  // Both newcomers stay connected (idle, the youngest): each takes a slot.
  Client first(listener->port(), "127.0.0.7"), second(listener->port(), "127.0.0.8");
  for (Client* newcomer : {&first, &second}) {
    newcomer->send(kGet);
    EXPECT_NE(newcomer->readReply(5s).find("200 OK"), std::string::npos);
  }
  EXPECT_TRUE(inHeader.closedWithin(5s)) << "the oldest header-holder makes room first";
  EXPECT_TRUE(idle->closedWithin(5s)) << "then the longest idle one";
  inBody.send("defghij");
  EXPECT_NE(inBody.readReply().find("abcdefghij"), std::string::npos) << "a request in progress stays";
  lateHeader.send("Host: x\r\n\r\n");
  EXPECT_NE(lateHeader.readReply().find("200 OK"), std::string::npos) << "the youngest waiter stays";
}

TEST_F(ListenerTest, WhenEveryConnectionIsBusyANewcomerWaitsForOneToEnd) {
  ListenerSettings s;
  s.maxConnections = 2;
  start(s);
  Client a(listener->port()), b(listener->port());
  a.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  b.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([this] { return inSlow == 2; }));
  Client c(listener->port());  // in the backlog: nothing may be closed for it
  c.send(kGet);
  // The newcomer is connected as far as it can tell, but serve() holds it until there is room. The
  // 500 ms stays below the 2000 ms write time-out of the two slow replies.
  EXPECT_EQ(c.readUntil("200 OK", 500ms).find("200 OK"), std::string::npos);
  release = true;
  EXPECT_NE(a.readReply().find("done"), std::string::npos);
  EXPECT_NE(b.readReply().find("done"), std::string::npos);
  EXPECT_NE(c.readReply().find("200 OK"), std::string::npos);
}

TEST_F(ListenerTest, OneAddressGetsItsShareTakenOverConnectionsIncluded) {
  ListenerSettings s;
  s.maxConnectionsPerAddress = 3;
  start(s);
  auto first = idleClient(listener->port(), "127.0.0.3");
  auto second = idleClient(listener->port(), "127.0.0.3");
  Client taken(listener->port(), "127.0.0.3");
  taken.send("GET /hijack HTTP/1.1\r\nHost: x\r\n\r\n");
  // Makes sure the third connection is admitted and taken over before the fourth one tries.
  ASSERT_TRUE(eventually([this] { return inSlow == 1; }));
  EXPECT_EQ(listener->connectionCount(), 3u) << "a taken-over connection still counts";

  Client extra(listener->port(), "127.0.0.3");
  extra.send(kGet);
  EXPECT_TRUE(extra.closedWithin(5s));
  EXPECT_EQ(extra.buffer(), "") << "a connection over the share gets no reply";
  Client other(listener->port(), "127.0.0.2");
  other.send(kGet);
  EXPECT_NE(other.readReply().find("200 OK"), std::string::npos) << "another address is served";
  first->send(kGet);
  EXPECT_NE(first->readReply().find("200 OK"), std::string::npos) << "the address keeps what it had";

  release = true;  // the take-over ends: its slot is free again
  EXPECT_TRUE(taken.closedWithin(5s));
  // The slot is given back by forget(), after the handler returns. Connecting earlier could still
  // find the address at its share of 3 and be refused.
  ASSERT_TRUE(eventually([&] { return listener->connectionCount() == 3; }));  // first, second, other
  Client again(listener->port(), "127.0.0.3");
  again.send(kGet);
  EXPECT_NE(again.readReply().find("200 OK"), std::string::npos);
}

TEST_F(ListenerTest, RequestBodiesShareOneBoundAndThoseThatWouldPassItGet503) {
  ListenerSettings s;
  // Below the 2 MiB per-address default, so the bound on all connections is the one that decides
  // here.
  s.maxBodyBytesTotal = 100 * 1024;
  s.readTimeout = 10000ms;
  start(s);
  // Holds 80 KiB of the bound while its body is still coming.
  Client holder(listener->port());
  holder.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 81920\r\n\r\n" + std::string(1000, 'a'));
  ASSERT_TRUE(eventually([this] { return listener->bodyBytesHeld() >= 81920; }));

  // With 81920 of 102400 bytes held, 20480 are left. The first request declares 40960; the second
  // brings a chunk of 0x8000, or 32768, with no length given up front.
  const std::string refusals[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40960\r\n\r\n" + std::string(40960, 'b'),
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'c') +
          "\r\n",
  };
  for (const auto& request : refusals) {
    Client late(listener->port());
    // The extra GET behind the refused body must be thrown away, not answered as a second request.
    late.send(request + kGet);
    const std::string reply = late.readReply();
    EXPECT_NE(reply.find("HTTP/1.1 503 "), std::string::npos) << reply;
    EXPECT_NE(reply.find("{\"error\":true,\"message\":\"Server busy, try again later\",\"result\":false}\n"),
              std::string::npos)
        << reply;
    EXPECT_TRUE(late.closedWithin(5s));
    EXPECT_EQ(late.buffer(), "") << "nothing after the 503";
  }
  Client small(listener->port());
  small.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nsmall");
  EXPECT_NE(small.readReply().find("\"body\":\"small\""), std::string::npos) << "what fits is served";

  holder.send(std::string(81920 - 1000, 'a'));
  EXPECT_NE(holder.readReply().find("200 OK"), std::string::npos);
  // The hold is released after the reply has been sent, so the count can lag behind what the
  // client has read.
  EXPECT_TRUE(eventually([this] { return listener->bodyBytesHeld() == 0; })) << listener->bodyBytesHeld();
}

TEST_F(ListenerTest, OneAddressHoldsNoMoreThanItsShareOfTheBodyBound) {
  ListenerSettings s;
  s.maxBodyBytesTotal = 100 * 1024;
  s.maxBodyBytesPerAddress = 50 * 1024;
  s.readTimeout = 10000ms;
  start(s);
  Client holder(listener->port(), "127.0.0.3");
  holder.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40960\r\n\r\nabc");
  ASSERT_TRUE(eventually([this] { return listener->bodyBytesHeld() == 40960; }));
  const std::string body(20480, 'b');
  const std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20480\r\n\r\n" + body;
  // 40960 + 20480 = 61440 passes the address's 51200 but stays within the total of 102400, so the
  // same request is refused here and served for the other address.
  Client same(listener->port(), "127.0.0.3");
  same.send(request);
  EXPECT_NE(same.readReply().find("HTTP/1.1 503 "), std::string::npos);
  Client other(listener->port(), "127.0.0.4");
  other.send(request);
  EXPECT_NE(other.readReply().find("HTTP/1.1 200 "), std::string::npos) << "another address has room";
}

TEST_F(ListenerTest, ChunkedBodiesAreAccountedAsTheyGrow) {
  ListenerSettings s;
  s.maxBodyBytesTotal = 256 * 1024;
  start(s);
  Client c(listener->port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk is 0x4000, or 16384, bytes: 16 of them fill the 262144 bound and a 17th cannot fit.
  // The 1 MiB limit on a single body is out of reach, so the answer is 503 and not 413.
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
  size_t sent = 0;
  while (sent < 512 * 1024 && c.send(chunk)) sent += 0x4000;
  const std::string reply = c.readReply();
  EXPECT_NE(reply.find("HTTP/1.1 503 "), std::string::npos) << reply.substr(0, 200);
  EXPECT_TRUE(eventually([this] { return listener->bodyBytesHeld() == 0; }));

  Client fits(listener->port());
  fits.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(fits.readReply().find("\"body\":\"abcde\""), std::string::npos);
}

TEST_F(ListenerTest, TransferCodingsOtherThanChunkedGet400AndTheConnectionCloses) {
  start();
  for (const char* coding : {"gzip", "gzip, chunked", "chunked, gzip", "identity", "chunked, chunked"}) {
    Client c(listener->port());
    // A GET follows directly, so a server that misjudged where the body ends would answer it as a
    // second request.
    c.send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding + "\r\n\r\n" + kGet);
    const std::string reply = c.readReply();
    EXPECT_NE(reply.find("HTTP/1.1 400 "), std::string::npos) << coding << ": " << reply;
    EXPECT_TRUE(c.closedWithin(5s)) << coding;
    EXPECT_EQ(c.buffer(), "") << coding << ": the second request must not be answered";
  }
}

TEST_F(ListenerTest, ReadTimeoutRunsFromTheConnectionStartThenFromEachRequestsFirstByte) {
  ListenerSettings s;
  s.readTimeout = 1000ms;
  s.idleTimeout = 60000ms;
  start(s);
  const std::string request = "GET /echo?q=slow HTTP/1.1\r\nHost: x\r\n\r\n";
  auto trickle = [&](Client& c, std::chrono::milliseconds over) {
    // The request has 38 characters and the division drops fractions: 800 ms gives steps of 21 ms,
    // 798 ms in all. After 600 ms of silence that passes the 1000 ms limit, though neither part
    // would alone.
    const auto step = over / static_cast<int>(request.size());
    for (char ch : request) {
      if (!c.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(step);
    }
  };
  // First request: 600 ms of silence, then 800 ms of trickling would end 1.4 s after the start.
  Client first(listener->port());
  std::this_thread::sleep_for(600ms);
  trickle(first, 800ms);
  EXPECT_TRUE(first.closedWithin(5s));
  EXPECT_EQ(first.buffer().find("200 OK"), std::string::npos) << "cut at the connection's deadline";

  // A later request gets its own time-out from its first byte, however long the connection idled.
  Client later(listener->port());
  later.send(kGet);
  EXPECT_NE(later.readReply().find("200 OK"), std::string::npos);
  // Longer than the read time-out but far below the idle one: had the clock kept running between
  // requests, the next one would be cut.
  std::this_thread::sleep_for(1500ms);
  trickle(later, 300ms);
  EXPECT_NE(later.readReply().find("\"query\":\"slow\""), std::string::npos);
  later.buffer().clear();
  // Steps of 42 ms make about 1596 ms, past the 1000 ms counted from this request's first byte.
  // The sends may start failing midway, which ends the trickle early.
  trickle(later, 1600ms);  // this one takes longer than the time-out
  EXPECT_TRUE(later.closedWithin(5s));
  EXPECT_EQ(later.buffer().find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace sonarch::server
