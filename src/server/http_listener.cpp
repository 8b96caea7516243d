#include "server/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/vformat.h"
#include "server/conn.h"
#include "server/listen_socket.h"
#include "server/reply.h"
#include "server/thread.h"

namespace sonarch::server {

namespace http = boost::beast::http;

namespace {

constexpr size_t kReplyBuffer = 32 * 1024;  // replies up to this size go out with a Content-Length
constexpr const char* kBusy = "Server busy, try again later";  // the body budget is spent

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string httpDate() {
  const time_t t = time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::string reasonPhrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(r);
}

bool bodyAllowedFor(int status) { return status >= 200 && status != 204 && status != 304; }

// The client address of "ip:port" / "[ip]:port": what the per-address limit counts by.
std::string addressOf(const std::string& remote) {
  const size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

}  // namespace

// Writes one reply onto the connection: small replies are buffered and sent with their length, larger
// ones or flushed ones are streamed (chunked on HTTP/1.1, until close on HTTP/1.0).
class WireWriter final : public ResponseWriter {
 public:
  WireWriter(std::shared_ptr<Conn> conn, const Request* req, bool keepAlive,
             const std::atomic<bool>* stopping = nullptr)
      : conn_(std::move(conn)),
        stopping_(stopping),
        head_(req && req->method == "HEAD"),
        versionMinor_(req ? req->versionMinor : 1),
        keepAlive_(keepAlive) {}

  Headers& header() override { return hdr_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }
  bool headerSent() const override { return headerSent_; }
  void liftWriteDeadline() override { conn_->setWriteDeadline(kNoDeadline); }
  bool waitForSource(int fd) override { return !failed_ && !hijacked_ && conn_->waitSourceReadable(fd); }
  void limitSendBuffer(size_t bytes) override { conn_->setSendBuffer(bytes); }
  base::Error writeError() const override { return error_; }

  bool write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_ || hijacked_) return false;
    if (!bodyAllowedFor(status_)) return true;
    if (!headerSent_) {
      if (declaredLength_ < 0 && hdr_.has("Content-Length")) parseDeclaredLength();
      if (declaredLength_ < 0) {
        buf_.append(data);
        if (buf_.size() >= kReplyBuffer) startStreaming();
        return !failed_;
      }
      if (!head_ && declaredLength_ > 0 && !data.empty()) {
        // Header and first body bytes in one call, the body not copied.
        const auto first = data.substr(0, static_cast<size_t>(std::min<int64_t>(
                                              declaredLength_, static_cast<int64_t>(data.size()))));
        sendHeader(first);
        if (failed_) return false;
        written_ += static_cast<int64_t>(first.size());
        return true;
      }
      sendHeader({});
    }
    return sendBody(data);
  }

  bool flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_ || hijacked_) return false;
    if (!headerSent_) {
      if (declaredLength_ < 0 && hdr_.has("Content-Length")) parseDeclaredLength();
      if (declaredLength_ < 0 && bodyAllowedFor(status_)) {
        startStreaming();
      } else {
        std::string pending;
        pending.swap(buf_);
        sendHeader(pending);
      }
    }
    return !failed_;
  }

  bool sendFile(int fd, off_t offset, size_t length) override {
    if (status_ == 0) status_ = 200;
    if (failed_ || hijacked_) return false;
    if (!headerSent_) {
      if (!hdr_.has("Content-Length")) hdr_.set("Content-Length", std::to_string(length));
      parseDeclaredLength();
      sendHeader(std::string());
    }
    if (head_ || !bodyAllowedFor(status_) || failed_) return !failed_;
    if (chunked_ || declaredLength_ < 0) {
      // Streaming mode: copy through a buffer.
      std::string chunk(64 * 1024, '\0');
      while (length > 0 && !failed_) {
        const size_t want = length < chunk.size() ? length : chunk.size();
        const ssize_t n = pread(fd, chunk.data(), want, offset);
        if (n <= 0) return false;
        if (!sendBody(std::string_view(chunk.data(), static_cast<size_t>(n)))) return false;
        offset += n;
        length -= static_cast<size_t>(n);
      }
      return !failed_;
    }
    if (auto err = conn_->sendFile(fd, offset, length)) {
      fail(err);
      return false;
    }
    written_ += static_cast<int64_t>(length);
    return true;
  }

  std::shared_ptr<Conn> hijack() override {
    if (headerSent_ || hijacked_) return nullptr;
    hijacked_ = true;
    if (onHijack_) onHijack_();
    return conn_;
  }
  void setOnHijack(std::function<void()> fn) { onHijack_ = std::move(fn); }

  bool hijacked() const { return hijacked_; }
  bool failed() const { return failed_; }
  // Whether the connection can carry another request after finish().
  bool reusable() const { return keepAlive_ && !failed_ && !hijacked_; }
  void forceClose() { keepAlive_ = false; }

  // Completes the reply after the handler returned.
  void finish() {
    if (hijacked_ || failed_) return;
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      if (declaredLength_ < 0 && hdr_.has("Content-Length")) parseDeclaredLength();
      if (declaredLength_ < 0 && bodyAllowedFor(status_) && !(head_ && buf_.empty())) {
        hdr_.set("Content-Length", std::to_string(buf_.size()));
        declaredLength_ = static_cast<int64_t>(buf_.size());
      }
      std::string pending;
      pending.swap(buf_);
      if (!head_) written_ += static_cast<int64_t>(pending.size());
      sendHeader(head_ ? std::string() : pending);
      return;
    }
    if (chunked_) {
      if (auto err = conn_->writeAll("0\r\n\r\n", 5)) fail(err);
      return;
    }
    if (declaredLength_ >= 0 && written_ != declaredLength_ && !head_ && bodyAllowedFor(status_)) {
      keepAlive_ = false;  // the client cannot find the end of this reply
    }
  }

 private:
  void parseDeclaredLength() {
    const std::string v = hdr_.get("Content-Length");
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (!v.empty() && end && *end == '\0' && n >= 0) {
      declaredLength_ = n;
    } else {
      hdr_.remove("Content-Length");
    }
  }

  void startStreaming() {
    if (head_) {
      // Nothing of the body is sent for HEAD; the length stays unknown.
      buf_.clear();
      sendHeader(std::string());
      return;
    }
    hdr_.remove("Content-Length");
    if (versionMinor_ >= 1) {
      hdr_.set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      keepAlive_ = false;
    }
    std::string pending;
    pending.swap(buf_);
    sendHeader(std::string());
    if (!pending.empty()) sendBody(pending);
  }

  bool sendBody(std::string_view data) {
    if (failed_) return false;
    if (head_ || data.empty()) return true;
    if (declaredLength_ >= 0 && !chunked_) {
      const int64_t room = declaredLength_ - written_;
      if (room <= 0) return false;
      if (static_cast<int64_t>(data.size()) > room) data = data.substr(0, static_cast<size_t>(room));
    }
    base::Error err;
    if (chunked_) {
      char size[24];
      const int k = snprintf(size, sizeof size, "%zx\r\n", data.size());
      err = conn_->writeParts({std::string_view(size, static_cast<size_t>(k)), data, "\r\n"});
    } else {
      err = conn_->writeAll(data.data(), data.size());
    }
    if (err) {
      fail(err);
      return false;
    }
    written_ += static_cast<int64_t>(data.size());
    return true;
  }

  void sendHeader(std::string_view bodyAfter) {
    if (headerSent_) return;
    headerSent_ = true;
    if (stopping_ && stopping_->load()) keepAlive_ = false;  // the server is shutting down
    if (!keepAlive_) {
      hdr_.set("Connection", "close");
    } else if (versionMinor_ == 0) {
      hdr_.set("Connection", "keep-alive");  // an HTTP/1.0 client closes otherwise
    }
    if (!hdr_.has("Date")) hdr_.set("Date", httpDate());
    std::string out;
    out.reserve(512);
    out += versionMinor_ >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out += ' ';
    out += reasonPhrase(status_);
    out += "\r\n";
    for (const auto& f : hdr_.all()) {
      if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), tokenChar)) continue;
      out += f.name;
      out += ": ";
      for (char c : f.value) out += (c == '\r' || c == '\n') ? ' ' : c;  // no header injection
      out += "\r\n";
    }
    out += "\r\n";
    if (auto err = conn_->writeParts({out, bodyAfter})) fail(err);
  }

  void fail(base::Error err) {
    failed_ = true;
    error_ = std::move(err);
  }

  std::shared_ptr<Conn> conn_;
  std::function<void()> onHijack_;
  const std::atomic<bool>* stopping_;
  Headers hdr_;
  bool head_;
  int versionMinor_;
  bool keepAlive_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  base::Error error_;
};

// Fresh: accepted, no request yet. Idle: kept alive between requests. Header: a request's header is
// still arriving. Active: a request in progress (its header read). Hijacked: taken over by its handler
// (WebSocket); still counted until the handler returns. Fresh, Idle and Header have no complete request
// yet: those may be closed to make room.
enum class Phase { Fresh, Idle, Header, Active, Hijacked };

namespace {
bool waitingPhase(Phase p) { return p == Phase::Fresh || p == Phase::Idle || p == Phase::Header; }
}  // namespace

struct HttpListener::State : std::enable_shared_from_this<HttpListener::State> {
  ListenerSettings settings;
  Handler root;
  std::function<bool(const Request&)> longReply;

  struct Entry {
    std::shared_ptr<Conn> conn;
    std::string address;  // the client address without the port
    Phase phase = Phase::Fresh;
    SteadyClock::time_point since;  // accepted, or the last request finished: waiting for a request since
    bool evicted = false;           // closed to make room; its thread is on its way out
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<bool> stoppingFlag{false};
  bool serving = false;
  int listenFd = -1;
  int wakeFd = -1;
  int boundPort = 0;
  size_t active = 0;
  size_t evicting = 0;
  std::map<Conn*, Entry> conns;
  std::map<std::string, size_t> perAddress;
  SteadyClock::time_point lastRefusalLog{};
  std::mutex bodyMu;  // guards the two below; never held with mu
  size_t bodyBytes = 0;
  std::map<std::string, size_t> bodyBytesPerAddress;

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // A request's first bytes came: its header is arriving (the connection still counts as waiting, so
  // a client that never finishes its header can be displaced). False when the server is stopping or
  // the connection was closed to make room (it is then dropped).
  bool beginRequest(Conn* c) { return advance(c, Phase::Header); }
  // The header is complete: a request in progress, which shutdown waits for and nothing displaces.
  bool headerRead(Conn* c) { return advance(c, Phase::Active); }
  bool advance(Conn* c, Phase to) {
    std::lock_guard lk(mu);
    if (stopping) return false;
    auto it = conns.find(c);
    if (it == conns.end() || it->second.evicted) return false;
    if (to == Phase::Active && it->second.phase != Phase::Active) ++active;
    it->second.phase = to;
    return true;
  }
  void endRequest(Conn* c, bool idleAgain) {
    std::lock_guard lk(mu);
    auto it = conns.find(c);
    if (it != conns.end() && it->second.phase == Phase::Active) {
      --active;
      it->second.phase = Phase::Idle;
      it->second.since = SteadyClock::now();
      if (idleAgain && stopping) it->second.conn->close();
    }
    cv.notify_all();
  }
  // The handler took the connection over: no request in progress any more, but the slot stays taken.
  void hijacked(Conn* c) {
    std::lock_guard lk(mu);
    auto it = conns.find(c);
    if (it != conns.end() && it->second.phase == Phase::Active) {
      --active;
      it->second.phase = Phase::Hijacked;
    }
    cv.notify_all();
  }
  void forget(Conn* c) {
    std::lock_guard lk(mu);
    auto it = conns.find(c);
    if (it != conns.end()) {
      if (it->second.phase == Phase::Active) --active;
      if (it->second.evicted) --evicting;
      auto pa = perAddress.find(it->second.address);
      if (pa != perAddress.end() && --pa->second == 0) perAddress.erase(pa);
      conns.erase(it);
    }
    cv.notify_all();
  }

  // Under mu. The open connection that has waited longest for a request, if any.
  Entry* oldestWaiting() {
    Entry* best = nullptr;
    for (auto& [ptr, e] : conns) {
      if (e.evicted || !waitingPhase(e.phase)) continue;
      if (!best || e.since < best->since) best = &e;
    }
    return best;
  }
  // Under mu. Whether a new connection could be taken in now.
  bool roomForOneMore() { return conns.size() - evicting < settings.maxConnections || oldestWaiting(); }
  // Under mu. Takes a new connection in, closing the longest-waiting one when every slot is taken; false
  // when its address holds its share already or nothing could make room.
  bool admit(const std::shared_ptr<Conn>& conn, const std::string& address) {
    const auto pa = perAddress.find(address);
    if (pa != perAddress.end() && pa->second >= settings.maxConnectionsPerAddress) {
      logRefusal("Too many connections from " + address);
      return false;
    }
    if (conns.size() - evicting >= settings.maxConnections) {
      Entry* victim = oldestWaiting();
      if (!victim) return false;  // the caller waited for room: not reached
      victim->evicted = true;
      ++evicting;
      victim->conn->close();
    }
    ++perAddress[address];
    conns[conn.get()] = Entry{conn, address, Phase::Fresh, SteadyClock::now(), false};
    return true;
  }
  // Under mu. Refusals come in floods from a hostile client: one log line a minute at most.
  void logRefusal(const std::string& what) {
    const auto now = SteadyClock::now();
    if (lastRefusalLog != SteadyClock::time_point{} && now - lastRefusalLog < std::chrono::minutes(1)) return;
    lastRefusalLog = now;
    base::Logf("{}: closing new connections", what);
  }

  // Takes `n` more bytes of the request-body budget for a client address; false when that would pass
  // the bound in all or the address's share.
  bool reserveBody(const std::string& address, size_t n) {
    std::lock_guard lk(bodyMu);
    auto [it, added] = bodyBytesPerAddress.try_emplace(address, 0);
    if (n > settings.maxBodyBytesTotal - std::min(bodyBytes, settings.maxBodyBytesTotal) ||
        n > settings.maxBodyBytesPerAddress - std::min(it->second, settings.maxBodyBytesPerAddress)) {
      if (it->second == 0) bodyBytesPerAddress.erase(it);
      return false;
    }
    bodyBytes += n;
    it->second += n;
    return true;
  }
  void releaseBody(const std::string& address, size_t n) {
    if (n == 0) return;
    std::lock_guard lk(bodyMu);
    bodyBytes -= n;
    auto it = bodyBytesPerAddress.find(address);
    if (it != bodyBytesPerAddress.end() && (it->second -= n) == 0) bodyBytesPerAddress.erase(it);
  }

  void serveConnection(const std::shared_ptr<Conn>& conn);
  // Answers a request that could not be read, then closes the connection.
  void replyError(const std::shared_ptr<Conn>& conn, int status, const std::string& text);
  struct BodyHold;
  bool readRequest(Conn& conn, std::string& buf, size_t& off, Request& req, BodyHold& hold, bool* keepAlive,
                   SteadyClock::time_point* headerDone, int* errStatus, std::string* errText);
};

// The share of the body budget one request holds, returned when the request is done with.
struct HttpListener::State::BodyHold {
  BodyHold(State& s, std::string a) : state(s), address(std::move(a)) {}
  ~BodyHold() { state.releaseBody(address, held); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  // Grows the share to `total` bytes; false when the budget has no room.
  bool growTo(size_t total) {
    if (total <= held) return true;
    if (!state.reserveBody(address, total - held)) return false;
    held = total;
    return true;
  }
  State& state;
  const std::string address;
  size_t held = 0;
};

namespace {

// Request target → path and query. False for a target that is no path.
bool splitTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    const size_t scheme = target.find("://") + 3;
    const size_t slash = target.find_first_of("/?", scheme);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target[0] == '?') {
      *rawQuery = std::string(target.substr(1));
      *path = "/";
      return true;
    }
  }
  if (target.empty() || target[0] != '/') return false;
  const size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  *rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  const size_t hash = rawQuery->find('#');
  if (hash != std::string::npos) rawQuery->resize(hash);
  auto decoded = PercentDecode(rawPath, false);
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  *path = std::move(*decoded);
  return true;
}

}  // namespace

namespace {

// Only "chunked" is a transfer coding we decode; anything else leaves the body length unknown.
bool onlyChunked(const http::request_parser<http::string_body>::value_type& h) {
  size_t codings = 0;
  bool chunked = false;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      const size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) {
        ++codings;
        chunked = EqualsIgnoreCase(t, "chunked");
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return codings == 0 || (codings == 1 && chunked);
}

void setError(int status, const char* text, int* errStatus, std::string* errText) {
  *errStatus = status;
  *errText = text;
}

}  // namespace

bool HttpListener::State::readRequest(Conn& conn, std::string& buf, size_t& off, Request& req, BodyHold& hold,
                                      bool* keepAlive, SteadyClock::time_point* headerDone, int* errStatus,
                                      std::string* errText) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(settings.maxHeaderBytes));
  parser.body_limit(static_cast<std::uint64_t>(settings.maxBodyBytes));
  // The parser stops after the header, so the body's share of the budget is settled before any of it
  // is stored.
  parser.eager(false);
  bool headerSeen = false;
  bool chunked = false;
  char tmp[16 * 1024];
  for (;;) {
    bool needMore = off >= buf.size();
    if (!needMore) {
      if (chunked) {
        // A chunked body grows as it comes: room for what is offered now is taken from the budget
        // before the parser appends it. The parser refuses chunks past maxBodyBytes itself.
        std::string& body = parser.get().body();
        const size_t want = std::min(body.size() + (buf.size() - off), settings.maxBodyBytes);
        if (want > body.capacity()) {
          const size_t next = std::max(want, 2 * body.capacity());  // what the string will allocate
          if (!hold.growTo(next + 1)) {
            setError(503, kBusy, errStatus, errText);
            return false;
          }
          body.reserve(want);
        }
      }
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::const_buffer(buf.data() + off, buf.size() - off), ec);
      off += used;
      if (ec == http::error::need_more) {
        ec = {};
        needMore = true;
      }
      if (ec) {
        if (ec == http::error::body_limit) {
          setError(413, "Request body too large", errStatus, errText);
        } else if (ec == http::error::header_limit) {
          setError(431, "431 Request Header Fields Too Large", errStatus, errText);
        } else {
          setError(400, "400 Bad Request", errStatus, errText);
        }
        return false;
      }
      if (parser.is_header_done() && !headerSeen) {
        headerSeen = true;
        *headerDone = SteadyClock::now();
        if (!headerRead(&conn)) return false;  // closed to make room or shutting down
        const auto& h = parser.get();
        if (!onlyChunked(h)) {
          setError(400, "400 Bad Request", errStatus, errText);
          return false;
        }
        chunked = parser.chunked();
        const size_t declared = parser.content_length() ? static_cast<size_t>(*parser.content_length()) : 0;
        if (!hold.growTo(declared)) {
          setError(503, kBusy, errStatus, errText);
          return false;
        }
        parser.eager(true);
        auto expect = h[http::field::expect];
        if (!parser.is_done() && EqualsIgnoreCase(std::string_view(expect.data(), expect.size()), "100-continue") &&
            h.version() >= 11) {
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          if (conn.writeAll(kContinue, sizeof kContinue - 1)) return false;
        }
      }
      if (parser.is_done()) break;
      if (used == 0) needMore = true;
    }
    if (needMore) {
      if (off > 0) {
        buf.erase(0, off);
        off = 0;
      }
      const auto n = conn.readSome(tmp, sizeof tmp);
      if (!n || *n == 0) {
        if (n && !buf.empty()) setError(400, "400 Bad Request", errStatus, errText);
        return false;  // closed, timed out or failed: nothing sensible to answer
      }
      buf.append(tmp, *n);
    }
  }
  if (off >= buf.size()) {
    buf.clear();
    off = 0;
  }

  auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.versionMinor = msg.version() % 10;
  if (msg.version() < 10) req.versionMinor = 0;
  for (const auto& f : msg) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    // Identity headers are the authentication wrapper's to set, never the client's.
    if (EqualsIgnoreCase(name, "X-Username") || EqualsIgnoreCase(name, "X-Role")) continue;
    req.headers.add(name, std::string_view(f.value().data(), f.value().size()));
  }
  req.body = std::move(msg.body());
  req.remoteAddr = conn.remoteAddr();
  *keepAlive = msg.keep_alive();
  if (req.target == "*" || !splitTarget(req.target, &req.path, &req.rawQuery)) {
    setError(400, "400 Bad Request", errStatus, errText);
    return false;
  }
  req.query = Query::Parse(req.rawQuery);
  return true;
}

void HttpListener::State::replyError(const std::shared_ptr<Conn>& conn, int status, const std::string& text) {
  conn->setWriteDeadline(SteadyClock::now() + settings.writeTimeout);
  WireWriter w(conn, nullptr, false);
  if (status == 413 || status == 503) {
    sendJSONError(w, text, status);
  } else {
    sendPlainError(w, text, status);
  }
  w.finish();
  conn->lingerClose(settings.lingerTimeout, 4u << 20);
}

void HttpListener::State::serveConnection(const std::shared_ptr<Conn>& conn) {
  std::string buf;
  size_t off = 0;
  const auto accepted = SteadyClock::now();
  const std::string address = addressOf(conn->remoteAddr());
  for (bool first = true;; first = false) {
    // The whole request must arrive within the read time-out, counted from its first byte, or for the
    // first request from the connection's start. Between requests the idle time-out applies.
    if (off >= buf.size()) {
      conn->setReadDeadline(first ? accepted + settings.readTimeout : SteadyClock::now() + settings.idleTimeout);
      if (conn->waitReadable()) break;
    }
    if (!beginRequest(conn.get())) break;
    conn->setReadDeadline((first ? accepted : SteadyClock::now()) + settings.readTimeout);
    conn->setWriteDeadline(kNoDeadline);

    BodyHold hold(*this, address);  // outlives req, whose body it accounts for
    Request req;
    bool keepAlive = false;
    int errStatus = 0;
    std::string errText;
    auto headerDone = SteadyClock::now();
    if (!readRequest(*conn, buf, off, req, hold, &keepAlive, &headerDone, &errStatus, &errText)) {
      if (errStatus != 0) replyError(conn, errStatus, errText);
      endRequest(conn.get(), false);
      break;
    }
    conn->setReadDeadline(kNoDeadline);
    const bool longOne = longReply && longReply(req);
    conn->setWriteDeadline(longOne ? kNoDeadline : headerDone + settings.writeTimeout);
    // A long reply runs while the client keeps reading: a write without progress still ends it.
    conn->setWriteStall(longOne ? settings.writeTimeout : std::chrono::milliseconds(0));

    WireWriter w(conn, &req, keepAlive, &stoppingFlag);
    // From the take-over on the handler owns the connection: no request in progress any more, and
    // shutdown neither waits for it nor closes it; it still holds its slot until the handler returns.
    w.setOnHijack([this, &conn, &buf, &off] {
      if (off < buf.size()) conn->unread(buf.substr(off));  // frames sent right behind the request
      hijacked(conn.get());
    });
    root(w, req);
    if (w.hijacked()) return;
    w.finish();
    const bool again = w.reusable();
    endRequest(conn.get(), again);
    if (!again) break;
  }
  conn->close();
}

HttpListener::HttpListener(ListenerSettings settings, Handler root, std::function<bool(const Request&)> longReply)
    : state_(std::make_shared<State>()) {
  state_->settings = settings;
  state_->root = std::move(root);
  state_->longReply = std::move(longReply);
}

HttpListener::~HttpListener() = default;

int HttpListener::port() const {
  std::lock_guard lk(state_->mu);
  return state_->boundPort;
}

size_t HttpListener::connectionCount() const {
  std::lock_guard lk(state_->mu);
  return state_->conns.size();
}

size_t HttpListener::waitingCount() const {
  std::lock_guard lk(state_->mu);
  return static_cast<size_t>(std::count_if(state_->conns.begin(), state_->conns.end(), [](const auto& kv) {
    return !kv.second.evicted && waitingPhase(kv.second.phase);
  }));
}

size_t HttpListener::bodyBytesHeld() const {
  std::lock_guard lk(state_->bodyMu);
  return state_->bodyBytes;
}

base::Error HttpListener::serve() {
  auto& s = *state_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) return base::NoError();
    if (s.serving) return base::Error("server already serving");
    std::string errText;
    int bound = 0;
    const int fd = openListener(s.settings.port, s.settings.ipv4Only, &errText, &bound);
    if (fd < 0) return base::Error(errText);
    s.listenFd = fd;
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s.boundPort = bound;
    s.serving = true;
  }
  base::Error failure;
  for (;;) {
    {
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return s.stopping || s.roomForOneMore(); });
      if (s.stopping) break;
    }
    pollfd p[2] = {{s.listenFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    const int r = ::poll(p, 2, 1000);
    if (r < 0) {
      if (errno == EINTR) continue;
      failure = base::Error(std::string("accept: ") + base::ErrnoText(errno));
      break;
    }
    if (r == 0 || (p[1].revents & POLLIN)) continue;  // time-out or woken: re-check stopping
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int cfd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM || errno == EPROTO || errno == EPERM) {
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(s.settings.acceptRetryPause);  // let connections end first
        }
        continue;
      }
      failure = base::Error(std::string("accept: ") + base::ErrnoText(errno));
      break;
    }
    const int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>(cfd, FormatSockAddr(&ss));
    {
      // Every slot may have become busy since the wait above: the newcomer then waits here, as it would
      // have in the backlog.
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return s.stopping || s.roomForOneMore(); });
      if (s.stopping) {
        conn->close();
        break;
      }
      if (!s.admit(conn, addressOf(conn->remoteAddr()))) continue;  // refused: the descriptor goes with conn
    }
    auto state = state_;
    if (!SpawnDetached([state, conn] {
          state->serveConnection(conn);
          state->forget(conn.get());
        })) {
      conn->close();
      s.forget(conn.get());
    }
  }
  {
    std::lock_guard lk(s.mu);
    ::close(s.listenFd);
    s.listenFd = -1;
    s.serving = false;
    s.cv.notify_all();
  }
  return failure;
}

base::Error HttpListener::shutdown() {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  s.stopping = true;
  s.stoppingFlag = true;
  if (s.wakeFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(s.wakeFd, &one, sizeof one);
  }
  for (auto& [ptr, entry] : s.conns) {
    if (waitingPhase(entry.phase)) entry.conn->close();
  }
  s.cv.notify_all();
  const auto deadline = SteadyClock::now() + s.settings.shutdownGrace;
  const bool done = s.cv.wait_until(lk, deadline, [&] { return s.active == 0 && !s.serving; });
  if (!done) {
    return base::Errorf("context deadline exceeded ({} requests still open after {})", s.active,
                        base::FormatDuration(s.settings.shutdownGrace));
  }
  return base::NoError();
}

}  // namespace sonarch::server
