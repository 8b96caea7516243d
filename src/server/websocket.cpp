/*
 * Upgrades a request to a WebSocket and feeds the client one channel's status until either side
 * ends it. HandleWebSocket checks login, channel and handshake, takes over the connection and
 * sends the welcome. From then on a detached task reads and answers frames while the handler's own
 * thread sends the status at intervals. Both write through the connection's lock, which keeps
 * frames whole, and the reader reports its end through an EndSignal. The first JSON write enters a
 * connection in a process-wide registry, whose sweep pings every entry and drops those that fail.
 */
#include "server/websocket.h"

#include <algorithm>
#include <boost/uuid/detail/sha1.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>

#include "base/log.h"
#include "base/thread.h"
#include "optimization/timings.h"
#include "server/conn.h"
#include "server/reply.h"
#include "server/sessions.h"

namespace sonarch::server {

namespace {

using std::chrono::milliseconds;

// Bounds how long a client that stopped reading can hold up a JSON message or a ping.
constexpr milliseconds kWriteWait{2000};
constexpr milliseconds kControlWait{1000};
// Only a pong renews this time, not other frames. The ping sweep must therefore run, and at an
// interval well below 60 seconds, or quiet but healthy connections time out.
constexpr milliseconds kReadWait{60000};
constexpr milliseconds kHandshakeTimeout{10000};

std::mutex g_lookupMu;
// Never destroyed, because detached tasks may still look up a channel while the process exits.
// Access needs g_lookupMu.
ChannelStatusLookup& lookupFn() {
  static auto* fn = new ChannelStatusLookup();
  return *fn;
}

std::mutex g_registryMu;
// Keyed by address, so an entry can be found from a bare pointer; the shared_ptr beside it keeps
// the connection alive until the entry goes.
std::map<WebSocketConn*, std::shared_ptr<WebSocketConn>>& registry() {
  static auto* m = new std::map<WebSocketConn*, std::shared_ptr<WebSocketConn>>();
  return *m;
}

// Turns three bytes into four characters and pads the last group. The 20 bytes of a SHA-1 digest
// make six full groups and two bytes over, so 28 characters ending in one "=".
std::string base64(const unsigned char* data, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Sixteen bytes are 128 bits, which take 22 Base64 characters and two of padding; hence exactly
// 24, ending in "==".
bool validKey(const std::string& key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    const char c = key[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

// Whether a comma-separated header holds the token (letter case ignored).
bool headerHasToken(const Request& r, std::string_view name, std::string_view token) {
  for (const auto& v : r.headers.values(name)) {
    std::string_view s = v;
    while (!s.empty()) {
      // For "keep-alive, Upgrade" the first turn compares "keep-alive" and the second " Upgrade"
      // with its blank trimmed.
      const size_t comma = s.find(',');
      std::string_view t = s.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (EqualsIgnoreCase(t, token)) return true;
      // Needed to end the loop: npos + 1 wraps to 0, and the line below would then remove nothing.
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Explains a code in error texts; an unlisted one adds nothing.
std::string closeText(int code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1005:
      return " (no status)";
    case 1006:
      return " (abnormal closure)";
    case 1007:
      return " (invalid payload data)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1010:
      return " (mandatory extension missing)";
    case 1011:
      return " (internal server error)";
    case 1015:
      return " (TLS handshake error)";
    default:
      return "";
  }
}

// Used for the regular feed as well as for the answer to "get_status".
base::Json statusMessage(const ChannelStatus& s) {
  base::Json o = base::Json::object();  // keys in ascending order
  o["auto_restart"] = s.autoRestart;
  o["channels"] = s.channels;
  o["current_file"] = s.currentFile;
  o["device"] = s.device;
  o["duration"] = s.duration;
  o["name"] = s.name;
  o["recording"] = s.recording;
  o["sample_rate"] = s.sampleRate;
  o["type"] = "status";
  return o;
}

// One-shot signal shared by a connection's two tasks.
struct EndSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  void raise() {
    // Setting the flag under the lock keeps the waiting handler from missing it between its check
    // and its wait.
    std::lock_guard lk(mu);
    raised = true;
    cv.notify_all();
  }
};

}  // namespace

// With an empty function every lookup finds nothing, and HandleWebSocket then answers 404 for any
// channel.
void SetChannelStatusLookup(ChannelStatusLookup lookup) {
  std::lock_guard lk(g_lookupMu);
  lookupFn() = std::move(lookup);
}

std::optional<ChannelStatus> LookupChannelStatus(const std::string& channelID) {
  ChannelStatusLookup fn;
  {
    std::lock_guard lk(g_lookupMu);
    // Copied under the lock and called outside it, so a slow lookup blocks no one and may itself
    // set another.
    fn = lookupFn();
  }
  if (!fn) return std::nullopt;
  return fn(channelID);
}

// Proves to the client that its key was understood: SHA-1 over the key and the protocol's fixed
// text, in Base64.
std::string webSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  boost::uuids::detail::sha1 h;
  h.process_bytes(text.data(), text.size());
  boost::uuids::detail::sha1::digest_type d;
  h.get_digest(d);
  unsigned char bytes[20];
  for (int i = 0; i < 5; ++i) {
    // The shifts put the highest byte first whatever the machine's byte order: 0x01020304 becomes
    // 01 02 03 04.
    bytes[i * 4] = static_cast<unsigned char>(d[i] >> 24);
    bytes[i * 4 + 1] = static_cast<unsigned char>(d[i] >> 16);
    bytes[i * 4 + 2] = static_cast<unsigned char>(d[i] >> 8);
    bytes[i * 4 + 3] = static_cast<unsigned char>(d[i]);
  }
  return base64(bytes, 20);
}

WebSocketConn::WebSocketConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

// Sets a fixed moment, not a limit per read, so it has to be moved forward again and again.
void WebSocketConn::setReadDeadlineAfter(milliseconds d) { conn_->setReadDeadline(SteadyClock::now() + d); }

void WebSocketConn::close() { conn_->close(); }

bool WebSocketConn::closed() const { return conn_->closed(); }

// Fills `buf` completely or returns an error. Bytes left from an earlier read are used first.
base::Error WebSocketConn::readExact(char* buf, size_t n) {
  size_t got = 0;
  if (!pending_.empty()) {
    got = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), got);
    pending_.erase(0, got);
  }
  while (got < n) {
    char tmp[4096];
    const auto r = conn_->readSome(tmp, sizeof tmp);
    if (!r) return r.error();
    if (*r == 0) return base::Error("websocket: close 1006 (abnormal closure): unexpected EOF");
    const size_t use = std::min(n - got, *r);
    std::memcpy(buf + got, tmp, use);
    got += use;
    // A read may run into the next fields. If 2 bytes are wanted and 10 arrive, 8 wait in pending_
    // for the next call; dropping them would lose the frame boundaries.
    if (use < *r) pending_.append(tmp + use, *r - use);
  }
  return base::NoError();
}

// Returns one whole text or binary message, joined from its fragments, and handles control frames
// on the way. A close frame comes back as an error. Only one thread may call it, since pending_
// has no lock.
base::Result<WebSocketConn::Message> WebSocketConn::readMessage() {
  Message msg;
  bool inMessage = false;
  for (;;) {
    unsigned char hdr[2];
    if (base::Error e = readExact(reinterpret_cast<char*>(hdr), 2)) return e;
    const bool fin = hdr[0] & 0x80;
    const int opcode = hdr[0] & 0x0f;
    const bool masked = hdr[1] & 0x80;
    uint64_t len = hdr[1] & 0x7f;
    // Tells the peer why, closes, and hands the reason to the caller. It does not set closeCode_,
    // which records only what the peer sent.
    auto protocolError = [&](const char* why) -> base::Result<Message> {
      (void)writeClose(1002, "", kControlWait);
      close();
      return base::Error(std::string("websocket: ") + why);
    };
    // These bits belong to extensions, and the handshake reply agrees to none.
    if (hdr[0] & 0x70) return protocolError("RSV bits set");
    if (!masked) return protocolError("client frame not masked");
    // Lengths up to 125 stand in the header itself; 126 announces two more bytes and 127 eight,
    // highest first. A length of 300 arrives as 126, 0x01, 0x2C: 1 * 256 + 44.
    if (len == 126) {
      unsigned char ext[2];
      if (base::Error e = readExact(reinterpret_cast<char*>(ext), 2)) return e;
      len = (uint64_t(ext[0]) << 8) | ext[1];
    } else if (len == 127) {
      unsigned char ext[8];
      if (base::Error e = readExact(reinterpret_cast<char*>(ext), 8)) return e;
      len = 0;
      for (unsigned char b : ext) len = (len << 8) | b;
    }
    const bool control = opcode >= 8;
    // Control frames may come between the fragments of a message, so the protocol keeps them short
    // and unfragmented.
    if (control && (len > 125 || !fin)) return protocolError("invalid control frame");
    // Checked before the payload is allocated. `len` is first tested alone because a huge value
    // could wrap the sum and slip below the limit.
    if (!control && (len > kWebSocketReadLimit || msg.data.size() + len > kWebSocketReadLimit)) {
      (void)writeClose(1009, "", kControlWait);
      close();
      return base::Error("websocket: read limit exceeded");
    }
    unsigned char mask[4];
    if (base::Error e = readExact(reinterpret_cast<char*>(mask), 4)) return e;
    std::string payload(static_cast<size_t>(len), '\0');
    if (len > 0) {
      if (base::Error e = readExact(payload.data(), payload.size())) return e;
    }
    // The four mask bytes repeat over the payload, and i & 3 picks the one whose turn it is.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);

    switch (opcode) {
      case 0x0:
        if (!inMessage) return protocolError("continuation after final frame");
        msg.data += payload;
        break;
      case 0x1:
      case 0x2:
        if (inMessage) return protocolError("data frame inside a fragmented message");
        inMessage = true;
        msg.text = opcode == 0x1;
        msg.data = std::move(payload);
        break;
      case 0x8: {
        // 1005 stands for "no code given" and remains when the payload has fewer than two bytes.
        int code = 1005;
        std::string text;
        if (payload.size() >= 2) {
          code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
          text = payload.substr(2);
        }
        closeCode_ = code;
        std::string reply;
        // Returns the peer's code without its text, and answers an empty close with an empty one;
        // 1000 goes out as 0x03, 0xE8. writeClose would not do here, as it always writes a code.
        if (code != 1005) {
          reply += static_cast<char>(code >> 8);
          reply += static_cast<char>(code & 0xff);
        }
        {
          std::lock_guard lk(writeMu_);
          (void)writeFrameLocked(0x8, reply, kControlWait);
        }
        std::string e = "websocket: close " + std::to_string(code) + closeText(code);
        if (!text.empty()) e += ": " + text;
        return base::Error(e);
      }
      case 0x9: {
        // The pong carries the ping's payload back and takes the write lock, since the feed may be
        // sending at the same moment.
        std::lock_guard lk(writeMu_);
        (void)writeFrameLocked(0xA, payload, kControlWait);
        break;
      }
      case 0xA:
        if (onPong_) onPong_();
        break;
      default:
        return protocolError("unknown opcode");
    }
    // Control frames have the final bit set as well; without the first test, a ping between two
    // fragments would return half a message.
    if (!control && fin) return msg;
  }
}

// The caller must hold writeMu_. Each message goes out as one final, unmasked frame: 300 bytes of
// text start with 0x81, 126, 0x01, 0x2C. The header takes at most 2 + 8 = 10 bytes, hence the
// reserve.
base::Error WebSocketConn::writeFrameLocked(uint8_t opcode, const std::string& payload, milliseconds deadline) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff);
  }
  frame += payload;
  conn_->setWriteDeadline(SteadyClock::now() + deadline);
  return conn_->writeAll(frame.data(), frame.size());
}

base::Error WebSocketConn::writeText(const std::string& data, milliseconds deadline) {
  std::lock_guard lk(writeMu_);
  return writeFrameLocked(0x1, data, deadline);
}

base::Error WebSocketConn::writePing(milliseconds deadline) {
  std::lock_guard lk(writeMu_);
  return writeFrameLocked(0x9, "", deadline);
}

// `reason` may have at most 123 bytes: the code takes two of the 125 that a control frame can
// hold.
base::Error WebSocketConn::writeClose(uint16_t code, const std::string& reason, milliseconds deadline) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload += reason;
  std::lock_guard lk(writeMu_);
  return writeFrameLocked(0x8, payload, deadline);
}

// Registers the connection and sends the value. An error means that the feed should end; an
// exception is logged and counts as success, so the feed goes on.
base::Error safeWriteJSON(const std::shared_ptr<WebSocketConn>& conn, const base::Json& value) {
  if (!conn) return base::Error("connection is nil");
  {
    // A closed connection is never registered again: a late answer of its reader must not keep it.
    std::lock_guard lk(g_registryMu);
    // Does nothing for a connection already entered. The registry lock is released before the
    // write, so a slow client does not hold it here.
    if (!conn->closed()) registry().emplace(conn.get(), conn);
  }
  try {
    return conn->writeText(base::ToWire(value), kWriteWait);
  } catch (const std::exception& e) {
    base::Logf("Recovered from panic in safeWriteJSON: {}", e.what());
    return base::NoError();
  }
}

// An answered ping moves that connection's read deadline forward. Erasing gives up only the
// registry's share; the handler and the reader hold their own.
void sweepWebSockets() {
  std::lock_guard lk(g_registryMu);
  auto& m = registry();
  for (auto it = m.begin(); it != m.end();) {
    if (it->second->writePing(kWriteWait)) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

void forgetWebSocket(const WebSocketConn* conn) {
  std::lock_guard lk(g_registryMu);
  // Removing an address that is not entered is harmless. The cast only matches the key type, and
  // the object is not touched.
  registry().erase(const_cast<WebSocketConn*>(conn));
}

size_t webSocketRegistrySize() {
  std::lock_guard lk(g_registryMu);
  return registry().size();
}

bool webSocketRegistered(const WebSocketConn* conn) {
  std::lock_guard lk(g_registryMu);
  return registry().count(const_cast<WebSocketConn*>(conn)) > 0;
}

void StartWebSocketSweep() {
  static std::once_flag once;
  // Later calls do nothing, so there is one sweep per process.
  std::call_once(once, [] {
    base::SpawnDetached([] {
      std::mutex mu;
      std::condition_variable cv;  // nothing ends the sweep: it lives as long as the process
      for (;;) {
        std::unique_lock lk(mu);
        // Nobody notifies `cv`, so this is a plain pause. The interval is read anew each round,
        // and a changed setting counts from the next one.
        cv.wait_for(lk, optimization::GetTimings().wsPingSweepInterval);
        lk.unlock();
        sweepWebSockets();
      }
    });
  });
}

namespace {

// The upgrade checks; false with the status and the reason when the request is no WebSocket handshake.
bool checkHandshake(const Request& r, int* status, std::string* why) {
  *status = 400;
  // A wrong method is the only failure with status 405; the others keep the 400 set above.
  if (r.method != "GET") {
    *status = 405;
    *why = "websocket: the client is not using the websocket protocol: request method is not GET";
    return false;
  }
  if (!headerHasToken(r, "Connection", "upgrade")) {
    *why =
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
    return false;
  }
  if (!headerHasToken(r, "Upgrade", "websocket")) {
    *why = "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
    return false;
  }
  if (!headerHasToken(r, "Sec-WebSocket-Version", "13")) {
    *why = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
    return false;
  }
  if (!validKey(r.headers.get("Sec-WebSocket-Key"))) {
    *why =
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
        "length";
    return false;
  }
  return true;
}

// Runs in its own task and may outlive the handler, hence the shared pointers.
void receiveLoop(const std::shared_ptr<WebSocketConn>& ws, const std::string& user, const std::string& channel,
                 const std::shared_ptr<EndSignal>& end) {
  try {
    for (;;) {
      auto m = ws->readMessage();
      if (!m.ok()) {
        const int code = ws->closeCode();
        // A client going away or a connection breaking off is ordinary and not logged; other close
        // codes are, 1000 included.
        if (code != 0 && code != 1001 && code != 1006) {
          base::Logf("WebSocket read error for user {}: {}", user, base::EscapeForLog(m.error().message()));
        }
        break;
      }
      auto j = base::ParseJson(m->data);
      // Anything but a JSON object ends the connection, while an object without a text "type" is
      // merely skipped.
      if (!j.ok() || !j->is_object()) break;
      auto type = j->find("type");
      if (type == j->end() || !type->is_string()) continue;
      const std::string t = type->get<std::string>();
      if (t == "ping") {
        (void)safeWriteJSON(ws, base::Json{{"type", "pong"}});
      } else if (t == "get_status") {
        // An unknown channel gets no answer here; the handler notices it at its next tick and ends
        // the feed.
        if (auto s = LookupChannelStatus(channel)) (void)safeWriteJSON(ws, statusMessage(*s));
      }
    }
  } catch (const std::exception& e) {
    base::Logf("Recovered from panic in WebSocket read loop: {}", e.what());
  } catch (...) {
    base::LogLine("Recovered from panic in WebSocket read loop: unknown fault");
  }
  // Must be reached however the loop ends, exceptions included: otherwise the handler would go on
  // sending until a write failed.
  end->raise();
}

}  // namespace

// Login, channel and handshake are checked before the connection is taken over, while `w` can
// still carry an HTTP error. After that, failures are only logged.
void HandleWebSocket(ResponseWriter& w, Request& r) {
  auto [username, ok] = CheckAuth(r);
  if (!ok) {
    base::Logf("WebSocket connection attempt without auth from {}", r.remoteAddr);
    sendPlainError(w, "Unauthorized", 401);
    return;
  }
  // The escaped name is for the log; the welcome message carries the original.
  const std::string user = base::EscapeForLog(username);
  std::string channel = r.queryValue("channel");
  if (channel.empty()) channel = "channel1";
  if (!LookupChannelStatus(channel)) {
    base::Logf("WebSocket connection attempt to non-existent channel {}", base::EscapeForLog(channel));
    sendPlainError(w, "Channel not found", 404);
    return;
  }
  int status = 0;
  std::string why;
  if (!checkHandshake(r, &status, &why)) {
    // Tells a client that asked for another version which one is spoken here.
    w.header().set("Sec-Websocket-Version", "13");
    sendPlainError(w, status == 405 ? "Method Not Allowed" : "Bad Request", status);
    base::Logf("WebSocket upgrade error for user {}: {}", user, why);
    return;
  }
  auto conn = w.hijack();
  if (!conn) {
    base::Logf("WebSocket upgrade error for user {}: {}", user, "websocket: response already written");
    return;
  }
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      webSocketAccept(r.headers.get("Sec-WebSocket-Key")) + "\r\n\r\n";
  // Limits the wait for a client that sends a request but does not take the reply.
  conn->setWriteDeadline(SteadyClock::now() + kHandshakeTimeout);
  if (auto err = conn->writeAll(reply.data(), reply.size())) {
    base::Logf("WebSocket upgrade error for user {}: {}", user, err.message());
    conn->close();
    return;
  }
  base::Logf("WebSocket connected for user {}, channel {}", user, base::EscapeForLog(channel));

  auto ws = std::make_shared<WebSocketConn>(conn);
  WebSocketConn* raw = ws.get();
  // However the feed ends: close, then drop the entry (no later write registers a closed connection),
  // so the descriptor is released as soon as the reader has let go too.
  struct Ending {
    std::shared_ptr<WebSocketConn> ws;
    ~Ending() {
      ws->close();
      forgetWebSocket(ws.get());
    }
  } ending{ws};
  // A bare pointer on purpose: the connection stores this callback, and a shared_ptr in it would
  // keep the connection alive forever.
  ws->setOnPong([raw] { raw->setReadDeadlineAfter(kReadWait); });
  ws->setReadDeadlineAfter(kReadWait);

  base::Json welcome = base::Json::object();
  welcome["channel"] = channel;
  welcome["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  welcome["type"] = "connected";
  welcome["user"] = username;
  // This first write also registers the connection, and from here on the sweep pings it.
  if (auto err = safeWriteJSON(ws, welcome)) {
    base::Logf("WebSocket welcome error for user {}: {}", user, err.message());
    return;
  }

  auto end = std::make_shared<EndSignal>();
  // If the task cannot be started, the return closes and forgets the connection through `ending`.
  if (!base::SpawnDetached([ws, user, channel, end] { receiveLoop(ws, user, channel, end); })) return;
  const auto interval = optimization::GetTimings().wsStatusInterval;
  // The first status follows one interval after the welcome, unless the client asks for it sooner.
  auto next = SteadyClock::now() + interval;
  for (;;) {
    {
      std::unique_lock lk(end->mu);
      // Wakes at the next tick or as soon as the reader ends; the predicate ignores stray
      // wake-ups.
      end->cv.wait_until(lk, next, [&] { return end->raised; });
      if (end->raised) {
        base::Logf("WebSocket read loop ended for user {}", user);
        break;
      }
    }
    next += interval;
    // With a 1 s interval, a write due at 10 and lasting until 13.5 leaves `next` at 11. The loop
    // wakes at once, finds 12 already past and sets 14.5, so one status goes out instead of a
    // burst.
    if (next < SteadyClock::now()) next = SteadyClock::now() + interval;  // a slow write drops ticks
    auto s = LookupChannelStatus(channel);
    // A channel that no longer exists ends the feed, as does a failed write below.
    if (!s) break;
    if (safeWriteJSON(ws, statusMessage(*s))) break;
  }
}

}  // namespace sonarch::server
