// The status feed end to end over a real socket: a Server on a free port, a session in the table, and a
// minimal client (handshake, masked frames).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/testing/scoped_timings.h"
#include "optimization/timings.h"
#include "server/server.h"
#include "server/sessions.h"
#include "server/test_util.h"
#include "server/websocket.h"

namespace sonarch::server {
namespace {

using namespace std::chrono_literals;

// Builds one final client frame. The second byte holds the mask bit plus the length: the 15-byte
// text {"type":"ping"} gives 0x81 0x8f, the four key bytes, then the masked payload. From 126
// bytes on it uses the 64-bit length, not the 16-bit form.
std::string masked(int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff);
  }
  const char key[4] = {1, 2, 3, 4};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i & 3]);
  return f;
}

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timings_.emplace([](optimization::Timings& t) { t.wsStatusInterval = 200ms; });
    // The lookup shares only `state`: a feed's thread may still call it after the test body ended.
    auto state = this->state;
    SetChannelStatusLookup([state](const std::string& id) -> std::optional<ChannelStatus> {
      const bool recording = state->recording, deleted = state->deleted;
      if (id != "channel1" || deleted) return std::nullopt;
      ChannelStatus s;
      s.channels = 1;
      s.device = "default";
      s.duration = 60;
      s.name = "Канал 1";
      s.sampleRate = 8000;
      s.recording = recording;
      s.currentFile = recording ? "2024-01-01 10:00:00.wav" : "";
      return s;
    });
    Session s;
    s.Token = "feedtoken";
    s.Username = "admin";
    s.CreatedAt = base::Now();
    s.ExpiresAt = s.CreatedAt + SessionDuration;
    sessionTable().add(s);
    ListenerSettings ls;
    ls.port = 0;
    srv = std::make_unique<Server>(&BuiltinStaticFiles(), "/tmp", ls);
    srv->SetupRoutes();
    runner = std::thread([this] { (void)srv->Run(); });
    for (int i = 0; i < 3000 && srv->port() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    (void)srv->Shutdown();
    runner.join();
    SetChannelStatusLookup(nullptr);
    sessionTable().remove("feedtoken");
    timings_.reset();
  }
  std::string handshake(testing::Client& c, const std::string& query, const std::string& cookie = "feedtoken") {
    c.send("GET /ws" + query +
           " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           (cookie.empty() ? "" : "Cookie: session_token=" + cookie + "\r\n") + "\r\n");
    std::string head = c.readUntil("\r\n\r\n");
    const size_t end = head.find("\r\n\r\n");
    c.buffer().erase(0, end == std::string::npos ? head.size() : end + 4);
    return head.substr(0, end);
  }
  // One server frame: opcode and payload; opcode -1 when none came in time.
  std::pair<int, std::string> frame(testing::Client& c, std::chrono::milliseconds wait = 3s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto& b = c.buffer();
      if (b.size() >= 2) {
        size_t len = static_cast<unsigned char>(b[1]) & 0x7f, off = 2;
        if (len == 126 && b.size() >= 4) {
          len = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
          off = 4;
        }
        if (len < 126 || off == 4) {
          if (b.size() >= off + len) {
            std::pair<int, std::string> f{static_cast<unsigned char>(b[0]) & 0x0f, b.substr(off, len)};
            b.erase(0, off + len);
            return f;
          }
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {-1, ""};
      const size_t before = b.size();
      c.readUntil(std::string(1, '\xff') + "never", std::min(left, 50ms));
      if (c.buffer().size() == before && c.closedWithin(1ms)) return {-1, ""};
    }
  }
  base::Json message(testing::Client& c) {
    auto f = frame(c);
    EXPECT_EQ(f.first, 1) << f.second;
    auto j = base::ParseJson(f.second);
    return j.ok() ? j.value() : base::Json();
  }

  struct State {
    std::atomic<bool> recording{false}, deleted{false};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::atomic<bool>& recording = state->recording;
  std::atomic<bool>& deleted = state->deleted;
  std::unique_ptr<Server> srv;
  std::thread runner;
  std::optional<base::testing::ScopedTimings> timings_;
};

TEST_F(FeedTest, RefusedBeforeTheUpgrade) {
  testing::Client a(srv->port());
  EXPECT_NE(handshake(a, "", "").find("HTTP/1.1 401"), std::string::npos);
  testing::Client b(srv->port());
  EXPECT_NE(handshake(b, "?channel=other").find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(b.buffer().find("Channel not found\n"), std::string::npos);
}

TEST_F(FeedTest, ConnectedThenStatusesThatFollowTheChannel) {
  testing::Client c(srv->port());
  const std::string head = handshake(c, "");
  ASSERT_NE(head.find("HTTP/1.1 101 Switching Protocols"), std::string::npos) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  base::Json hello = message(c);
  EXPECT_EQ(hello["type"], "connected");
  EXPECT_EQ(hello["channel"], "channel1");
  EXPECT_EQ(hello["user"], "admin");

  auto first = frame(c);
  // Compared byte for byte: keys in alphabetical order, Cyrillic as raw UTF-8 rather than escapes,
  // and a closing newline.
  EXPECT_EQ(first.second,
            "{\"auto_restart\":false,\"channels\":1,\"current_file\":\"\",\"device\":\"default\",\"duration\":60,"
            "\"name\":\"Канал 1\",\"recording\":false,\"sample_rate\":8000,\"type\":\"status\"}\n");
  recording = true;
  base::Json next = message(c);
  // Statuses sent before the flag changed may still be queued, so up to four messages are read
  // before judging.
  for (int i = 0; i < 3 && next["recording"] != true; ++i) next = message(c);
  EXPECT_EQ(next["recording"], true);
  EXPECT_EQ(next["current_file"], "2024-01-01 10:00:00.wav");

  c.send(masked(1, "{\"type\":\"ping\"}"));
  bool pong = false;
  for (int i = 0; i < 5 && !pong; ++i) pong = message(c)["type"] == "pong";
  EXPECT_TRUE(pong);

  deleted = true;  // the channel goes away: the feed ends silently
  std::pair<int, std::string> f;
  // Drains statuses already on their way. The loop must end on -1: a close frame would give 8 and
  // fail the check.
  do {
    f = frame(c);
  } while (f.first == 1);
  EXPECT_EQ(f.first, -1);
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST_F(FeedTest, FramesSentRightBehindTheHandshakeAreRead) {
  // No tick during the test: a status can only answer the request.
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.wsStatusInterval = 10s; });
  testing::Client c(srv->port());
  c.send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Cookie: session_token=feedtoken\r\n\r\n" +
      masked(1, "{\"type\":\"get_status\"}"));
  std::string head = c.readUntil("\r\n\r\n");
  ASSERT_NE(head.find(" 101 "), std::string::npos);
  c.buffer().erase(0, head.find("\r\n\r\n") + 4);
  EXPECT_EQ(message(c)["type"], "connected");
  EXPECT_EQ(frame(c).second.substr(0, 16), "{\"auto_restart\":");
}

TEST_F(FeedTest, OversizedFrameClosesWith1009AndShutdownDoesNotWaitForFeeds) {
  testing::Client c(srv->port());
  ASSERT_NE(handshake(c, "?channel=channel1").find(" 101 "), std::string::npos);
  message(c);
  c.send(masked(1, std::string(64 * 1024 + 1, 'x')));
  std::pair<int, std::string> f;
  do {
    f = frame(c);
  } while (f.first == 1);
  ASSERT_EQ(f.first, 8);
  ASSERT_GE(f.second.size(), 2u);
  // The close code is the first two payload bytes, big-endian: 0x03 0xf1 is 3 * 256 + 241 = 1009.
  EXPECT_EQ((static_cast<unsigned char>(f.second[0]) << 8) | static_cast<unsigned char>(f.second[1]), 1009);

  testing::Client open(srv->port());
  ASSERT_NE(handshake(open, "").find(" 101 "), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv->Shutdown().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

size_t openDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Client and server share this process, so a socket left open on either side shows in the count.
// The rounds end a feed differently: round 0 just drops the client, round 1 sends a ping and a
// close with code 1000 back to back, round 2 sends text that is not JSON.
TEST_F(FeedTest, AnEndedFeedLetsGoOfItsDescriptorAndEntryAtOnce) {
  const size_t entries = webSocketRegistrySize();
  const size_t before = openDescriptors();
  for (int round = 0; round < 3; ++round) {
    testing::Client c(srv->port());
    ASSERT_NE(handshake(c, "").find(" 101 "), std::string::npos);
    EXPECT_EQ(message(c)["type"], "connected");
    // The last round's connection may still be on its way out.
    EXPECT_TRUE(testing::eventually([&] { return webSocketRegistrySize() == entries + 1; }));
    if (round == 1) c.send(masked(1, "{\"type\":\"ping\"}") + masked(8, "\x03\xe8"));  // answered as it closes
    if (round == 2) c.send(masked(1, "not json"));
  }
  // No sweep ran: the connections' ends alone gave everything back.
  EXPECT_TRUE(testing::eventually([&] { return openDescriptors() == before && webSocketRegistrySize() == entries; }))
      << openDescriptors() << " descriptors open, " << before << " before; entries " << webSocketRegistrySize();
}

}  // namespace
}  // namespace sonarch::server
