#include "server/http_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/reply.h"
#include "server/test_util.h"

namespace sonarch::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// A listener on a free port serving a few test routes, with short time-outs.
class ListenerTest : public ::testing::Test {
 protected:
  void start(ListenerSettings s = {}) {
    s.port = 0;
    if (s.readTimeout == std::chrono::milliseconds(30000)) s.readTimeout = 2000ms;
    if (s.writeTimeout == std::chrono::milliseconds(30000)) s.writeTimeout = 2000ms;
    if (s.idleTimeout == std::chrono::milliseconds(120000)) s.idleTimeout = 2000ms;
    if (s.shutdownGrace == std::chrono::milliseconds(30000)) s.shutdownGrace = 5000ms;
    listener = std::make_unique<HttpListener>(
        s, [this](ResponseWriter& w, Request& r) { handle(w, r); },
        [](const Request& r) { return r.path == "/long"; });
    thread = std::thread([this] { serveErr = listener->serve(); });
    for (int i = 0; i < 500 && listener->port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(listener->port(), 0);
  }
  void TearDown() override {
    if (listener) {
      release = true;
      (void)listener->shutdown();
      thread.join();
    }
  }
  void handle(ResponseWriter& w, Request& r) {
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
      ++inSlow;
      while (!release) std::this_thread::sleep_for(10ms);
      w.write("done");
    } else if (r.path == "/big") {
      w.header().set("Content-Type", "application/octet-stream");
      std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 1024 && !release; ++i) {
        if (!w.write(chunk)) break;
      }
    } else if (r.path == "/stream") {
      w.write("first");
      w.flush();
      w.write("second");
    } else {
      sendPlainError(w, "404 page not found", 404);
    }
  }

  std::unique_ptr<HttpListener> listener;
  std::thread thread;
  base::Error serveErr;
  std::atomic<bool> release{false};
  std::atomic<int> inSlow{0};
};

TEST_F(ListenerTest, KeepAliveAndPipelinedRequests) {
  start();
  Client c(listener->port());
  ASSERT_TRUE(c.connected());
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
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Username: admin\r\nx-username: root\r\nX-ROLE: admin\r\n"
         "x-role: admin\r\n\r\n");
  std::string a = c.readReply();
  EXPECT_NE(a.find("\"x_username\":false,\"x_role\":false"), std::string::npos) << a;
}

TEST_F(ListenerTest, OversizedBodyGets413InTheErrorEnvelope) {
  start();
  Client c(listener->port());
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
  for (int i = 0; i < 20; ++i) {
    if (!c.send(std::string(size) + chunk + "\r\n")) break;
  }
  EXPECT_NE(c.readUntil("\r\n\r\n").find(" 413 "), std::string::npos);
}

TEST_F(ListenerTest, HeaderSizeIsBounded) {
  start();
  Client c(listener->port());
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n");
  EXPECT_NE(c.readUntil("\r\n\r\n").find("HTTP/1.1 431 "), std::string::npos);
}

TEST_F(ListenerTest, MalformedRequestsGet400) {
  start();
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n"}) {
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
  EXPECT_NE(a.find("5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << a;

  Client h(listener->port());
  h.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?q=after HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = h.readUntil("after");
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
  std::this_thread::sleep_for(1500ms);  // do not read: the reply cannot be written in time
  EXPECT_TRUE(c.closedWithin(10s)) << c.buffer().size();
  EXPECT_LT(c.buffer().size(), 64u << 20) << "the reply should have been cut";

  release = false;
  Client l(listener->port());
  l.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  while (inSlow < 1) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(600ms);  // longer than the write time-out
  release = true;
  EXPECT_NE(l.readReply().find("done"), std::string::npos);
}

TEST_F(ListenerTest, ShutdownWaitsForRequestsInProgressAndClosesIdleOnes) {
  start();
  Client idle(listener->port());
  idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.readReply();
  Client busy(listener->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (inSlow < 1) std::this_thread::sleep_for(10ms);

  std::atomic<bool> done{false};
  base::Error shutdownErr;
  std::thread t([&] {
    shutdownErr = listener->shutdown();
    done = true;
  });
  EXPECT_TRUE(idle.closedWithin(3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "shutdown must wait for the open request";
  Client late(listener->port());
  EXPECT_TRUE(!late.connected() || late.closedWithin(3s)) << "no new connections after shutdown";
  release = true;
  std::string reply = busy.readReply();
  EXPECT_NE(reply.find("done"), std::string::npos);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  t.join();
  EXPECT_TRUE(shutdownErr.ok()) << shutdownErr.message();
  thread.join();
  EXPECT_TRUE(serveErr.ok());
  listener.reset();
}

TEST_F(ListenerTest, ShutdownGivesUpAfterTheGrace) {
  ListenerSettings s;
  s.shutdownGrace = 300ms;
  start(s);
  Client busy(listener->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (inSlow < 1) std::this_thread::sleep_for(10ms);
  base::Error err = listener->shutdown();
  EXPECT_FALSE(err.ok());
  release = true;
  thread.join();
  listener.reset();
}

TEST(ListenerLifecycleTest, ShutdownBeforeServeMeansServeNeverListens) {
  ListenerSettings s;
  s.port = 0;
  HttpListener l(s, [](ResponseWriter&, Request&) {}, nullptr);
  EXPECT_TRUE(l.shutdown().ok());
  EXPECT_TRUE(l.serve().ok());
  EXPECT_EQ(l.port(), 0);
}

TEST(ListenerLifecycleTest, PortInUseIsAnError) {
  ListenerSettings s;
  s.port = 0;
  HttpListener a(s, [](ResponseWriter&, Request&) {}, nullptr);
  std::thread t([&] { (void)a.serve(); });
  for (int i = 0; i < 500 && a.port() == 0; ++i) std::this_thread::sleep_for(10ms);
  s.port = a.port();
  HttpListener b(s, [](ResponseWriter&, Request&) {}, nullptr);
  base::Error err = b.serve();
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("bind: address already in use"), std::string::npos) << err.message();
  (void)a.shutdown();
  t.join();
}

TEST(ListenerLifecycleTest, ConnectionCapHoldsFurtherClientsBack) {
  ListenerSettings s;
  s.port = 0;
  s.maxConnections = 2;
  s.idleTimeout = 5000ms;
  HttpListener l(s, [](ResponseWriter& w, Request&) { w.write("ok"); }, nullptr);
  std::thread t([&] { (void)l.serve(); });
  for (int i = 0; i < 500 && l.port() == 0; ++i) std::this_thread::sleep_for(10ms);
  auto a = std::make_unique<Client>(l.port());
  auto b = std::make_unique<Client>(l.port());
  a->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  b->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(a->readReply().find("ok"), std::string::npos);
  EXPECT_NE(b->readReply().find("ok"), std::string::npos);
  Client c(l.port());  // queued in the backlog while two connections are open
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readUntil("ok", 500ms).find("ok"), std::string::npos);
  a.reset();
  EXPECT_NE(c.readUntil("ok", 5s).find("ok"), std::string::npos);
  (void)l.shutdown();
  t.join();
}

}  // namespace
}  // namespace sonarch::server
