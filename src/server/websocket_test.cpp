/*
 * Checks the framer and the connection registry without a server: the test plays the client on one
 * end of a socketpair and the code under test holds the other. Frames are written first and read
 * afterwards on the same thread, so they wait in the socket buffer until readMessage takes them;
 * replies are then read back and compared. The read deadline set for each connection turns a frame
 * that never comes into a failed read instead of a hang.
 */
#include "server/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "server/conn.h"
#include "server/test_util.h"

namespace sonarch::server {
namespace {

using namespace std::chrono_literals;

// Client frames are masked; this builds one.
std::string clientFrame(int opcode, const std::string& payload, bool fin = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff);
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i & 3]);
  return f;
}

class FramerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer = sv[1];
    // The connection is given sv[0]; the fixture keeps and closes only sv[1].
    ws = std::make_shared<WebSocketConn>(std::make_shared<Conn>(sv[0], "test"));
    ws->setReadDeadlineAfter(5000ms);
  }
  void TearDown() override { ::close(peer); }
  void send(const std::string& s) { ASSERT_EQ(::send(peer, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // One unmasked server frame: opcode and payload.
  std::pair<int, std::string> receive() {
    unsigned char h[2];
    // MSG_WAITALL blocks until both bytes are there, so a shorter result means the stream ended or
    // failed; this side sets no timeout.
    if (::recv(peer, h, 2, MSG_WAITALL) != 2) return {-1, ""};
    size_t len = h[1] & 0x7f;
    EXPECT_EQ(h[1] & 0x80, 0) << "server frames are not masked";
    if (len == 126) {
      unsigned char e[2];
      ::recv(peer, e, 2, MSG_WAITALL);
      len = (e[0] << 8) | e[1];
    }
    std::string p(len, '\0');
    if (len) ::recv(peer, p.data(), len, MSG_WAITALL);
    return {h[0] & 0x0f, p};
  }
  int peer = -1;
  std::shared_ptr<WebSocketConn> ws;
};

TEST(WebSocketTest, AcceptKey) {
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(FramerTest, ReadsMaskedAndFragmentedMessagesAndAnswersPings) {
  send(clientFrame(0x1, "{\"type\":\"ping\"}"));
  auto m = ws->readMessage();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, "{\"type\":\"ping\"}");

  // A ping may sit between the fragments of a message: it is answered on the way and the fragments
  // still join to {"a":1}.
  send(clientFrame(0x1, "{\"a\":", false) + clientFrame(0x9, "hi") + clientFrame(0x0, "1}"));
  m = ws->readMessage();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, "{\"a\":1}");
  auto pong = receive();
  EXPECT_EQ(pong.first, 0xA);
  EXPECT_EQ(pong.second, "hi");

  send(clientFrame(0x1, std::string(1000, 'y')));
  EXPECT_EQ(ws->readMessage()->data.size(), 1000u);
}

TEST_F(FramerTest, PongRenewsTheReadDeadline) {
  int pongs = 0;
  ws->setOnPong([&] { ++pongs; });
  // A pong is not a message, so a text frame follows to let readMessage return.
  send(clientFrame(0xA, "") + clientFrame(0x1, "x"));
  ASSERT_TRUE(ws->readMessage().ok());
  EXPECT_EQ(pongs, 1);
}

TEST_F(FramerTest, OversizedMessageClosesWith1009) {
  // 2 bytes of header, 8 of length and 4 of key make 14; no payload follows, so the refusal must
  // rest on the declared 65537 alone.
  send(clientFrame(0x1, std::string(kWebSocketReadLimit + 1, 'x')).substr(0, 14));  // the header is enough
  auto m = ws->readMessage();
  EXPECT_FALSE(m.ok());
  auto close = receive();
  EXPECT_EQ(close.first, 0x8);
  ASSERT_GE(close.second.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(close.second[0]) << 8) | static_cast<unsigned char>(close.second[1]), 1009);
}

TEST_F(FramerTest, HugeDeclaredLengthDoesNotWrapAround) {
  send(clientFrame(0x1, "{", false));
  std::string f = "\x80\xff";  // continuation, masked, 64-bit length
  // One byte is already held from the first fragment; adding the declared 2^64-1 gives 0 in 64-bit
  // arithmetic, so a plain sum would slip under the limit.
  f += std::string(8, '\xff');
  f += std::string(4, '\0');
  send(f);
  EXPECT_FALSE(ws->readMessage().ok());
  EXPECT_EQ(receive().first, 0x8);
}

TEST_F(FramerTest, CloseFrameIsAnsweredAndReported) {
  // 0x03e8 is code 1000. The text is joined separately because in one literal the b of "bye" would
  // count as a further hex digit of the escape.
  send(clientFrame(0x8, std::string("\x03\xe8", 2) + "bye"));
  auto m = ws->readMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(ws->closeCode(), 1000);
  EXPECT_EQ(receive().first, 0x8);
}

TEST_F(FramerTest, UnmaskedClientFrameIsAProtocolError) {
  // 0x81 0x01 is a final text frame of length 1 with the mask bit clear.
  send(std::string("\x81\x01x", 3));
  EXPECT_FALSE(ws->readMessage().ok());
  auto close = receive();
  EXPECT_EQ(close.first, 0x8);
}

TEST_F(FramerTest, ConnectionEndWithoutCloseFrameIsNotAClose) {
  ::shutdown(peer, SHUT_WR);
  EXPECT_FALSE(ws->readMessage().ok());
  // Still 0, which tells a lost connection from a received close frame.
  EXPECT_EQ(ws->closeCode(), 0);
}

TEST_F(FramerTest, RegistryForgetsConnectionsWhosePingFails) {
  EXPECT_FALSE(webSocketRegistered(ws.get()));
  ASSERT_TRUE(safeWriteJSON(ws, base::Json{{"type", "pong"}}).ok());
  EXPECT_EQ(receive().second, "{\"type\":\"pong\"}\n");
  EXPECT_TRUE(webSocketRegistered(ws.get()));
  sweepWebSockets();
  EXPECT_EQ(receive().first, 0x9);  // still open: pinged and kept
  EXPECT_TRUE(webSocketRegistered(ws.get()));
  ws->close();
  // The ping fails on the closed connection, and that failure is what drops the entry.
  sweepWebSockets();
  EXPECT_FALSE(webSocketRegistered(ws.get()));
  EXPECT_FALSE(safeWriteJSON(ws, base::Json{{"type", "pong"}}).ok());
  EXPECT_FALSE(webSocketRegistered(ws.get())) << "a closed connection is not registered again";
  EXPECT_FALSE(safeWriteJSON(nullptr, base::Json::object()).ok());
}

}  // namespace
}  // namespace sonarch::server
