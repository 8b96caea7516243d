#pragma once
// The WebSocket status feed on "/ws": the upgrade, a small RFC 6455 framer (server side), the registry
// of connections with one write lock each, and the five-minute ping sweep.
//
// Two threads use a connection: its reader (which answers pings itself) and its writers (status loop,
// pong answers, the sweep). Every write takes the connection's write lock; only the reader reads.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "server/http.h"

namespace sonarch::server {

class Conn;

// What the feed reports of one channel.
struct ChannelStatus {
  bool autoRestart = false;
  int channels = 0;
  std::string currentFile;
  std::string device;
  int duration = 0;
  std::string name;
  bool recording = false;
  int sampleRate = 0;
};

using ChannelStatusLookup = std::function<std::optional<ChannelStatus>(const std::string& channelID)>;
// How the feed finds channels (the recorder's registry); no lookup means no channel exists.
void SetChannelStatusLookup(ChannelStatusLookup lookup);
std::optional<ChannelStatus> LookupChannelStatus(const std::string& channelID);

inline constexpr size_t kWebSocketReadLimit = 64 * 1024;

class WebSocketConn {
 public:
  explicit WebSocketConn(std::shared_ptr<Conn> conn);

  struct Message {
    bool text = true;
    std::string data;
  };
  // The next data message. Pings are answered, pongs renew the read deadline (onPong), and a close frame
  // is answered and reported as an error "websocket: close <code> (<text>)"; closeCode() tells the code.
  // A message over kWebSocketReadLimit closes the connection with 1009.
  base::Result<Message> readMessage();
  int closeCode() const { return closeCode_; }
  void setReadDeadlineAfter(std::chrono::milliseconds d);
  void setOnPong(std::function<void()> fn) { onPong_ = std::move(fn); }

  // Writes under the write lock, each bounded by `deadline` from now.
  base::Error writeText(const std::string& data, std::chrono::milliseconds deadline);
  base::Error writePing(std::chrono::milliseconds deadline);
  base::Error writeClose(uint16_t code, const std::string& reason, std::chrono::milliseconds deadline);
  void close();
  bool closed() const;

 private:
  base::Error writeFrameLocked(uint8_t opcode, const std::string& payload, std::chrono::milliseconds deadline);
  base::Error readExact(char* buf, size_t n);

  std::shared_ptr<Conn> conn_;
  std::mutex writeMu_;
  std::function<void()> onPong_;
  int closeCode_ = 0;
  std::string pending_;  // bytes read but not yet used
};

// Writes one JSON message, serialised with every other write to the connection (registering it on
// first use, unless it is closed already); a write waits at most 2 s.
base::Error safeWriteJSON(const std::shared_ptr<WebSocketConn>& conn, const base::Json& value);
// Drops a connection's entry; the feed does so as it ends, so its descriptor goes with the connection.
void forgetWebSocket(const WebSocketConn* conn);
// One pass of the sweep: pings every registered connection, forgetting those whose ping fails.
void sweepWebSockets();
// The sweep loop (every wsPingSweepInterval, for the life of the process); started once.
void StartWebSocketSweep();
size_t webSocketRegistrySize();
bool webSocketRegistered(const WebSocketConn* conn);

// The "Sec-WebSocket-Accept" value for a key.
std::string webSocketAccept(const std::string& key);

void HandleWebSocket(ResponseWriter& w, Request& r);

}  // namespace sonarch::server
