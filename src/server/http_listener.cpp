#include "server/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/vformat.h"
#include "server/conn.h"
#include "server/http_reply_writer.h"
#include "server/http_request_reader.h"
#include "server/listen_socket.h"
#include "server/reply.h"

namespace sonarch::server {

namespace {

// The client address of "ip:port" / "[ip]:port": what the per-address limit counts by.
std::string addressOf(const std::string& remote) {
  const size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

}  // namespace

// Fresh: accepted, no request yet. Idle: kept alive between requests. Header: a request's header is
// still arriving. Active: a request in progress (its header read). Hijacked: taken over by its handler
// (WebSocket); still counted until the handler returns. Fresh, Idle and Header have no complete request
// yet: those may be closed to make room.
enum class Phase { Fresh, Idle, Header, Active, Hijacked };

namespace {
bool waitingPhase(Phase p) { return p == Phase::Fresh || p == Phase::Idle || p == Phase::Header; }
}  // namespace

struct HttpListener::State : std::enable_shared_from_this<HttpListener::State> {
  State(ListenerSettings s, Handler r, std::function<bool(const Request&)> l)
      : settings(s),
        root(std::move(r)),
        longReply(std::move(l)),
        body(settings.maxBodyBytesTotal, settings.maxBodyBytesPerAddress) {}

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
  base::UniqueFd listenFd;
  base::UniqueFd wakeFd;
  int boundPort = 0;
  size_t active = 0;
  size_t evicting = 0;
  std::map<Conn*, Entry> conns;
  std::map<std::string, size_t> perAddress;
  SteadyClock::time_point lastRefusalLog{};
  BodyBudget body;  // has a lock of its own, never held with mu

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

  void serveConnection(const std::shared_ptr<Conn>& conn);
  // Answers a request that could not be read, then closes the connection.
  void replyError(const std::shared_ptr<Conn>& conn, int status, const std::string& text);
};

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

    BodyHold hold(body, address);  // outlives req, whose body it accounts for
    Request req;
    bool keepAlive = false;
    int errStatus = 0;
    std::string errText;
    auto headerDone = SteadyClock::now();
    if (!readRequest(
            *conn, buf, off, {settings.maxHeaderBytes, settings.maxBodyBytes}, hold,
            [this, &conn] { return headerRead(conn.get()); }, req, &keepAlive, &headerDone, &errStatus, &errText)) {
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
    : state_(std::make_shared<State>(settings, std::move(root), std::move(longReply))) {}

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

size_t HttpListener::bodyBytesHeld() const { return state_->body.held(); }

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
    s.listenFd.reset(fd);
    s.wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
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
    pollfd p[2] = {{s.listenFd.get(), POLLIN, 0}, {s.wakeFd.get(), POLLIN, 0}};
    const int r = ::poll(p, 2, 1000);
    if (r < 0) {
      if (errno == EINTR) continue;
      failure = base::Error(std::string("accept: ") + base::ErrnoText(errno));
      break;
    }
    if (r == 0 || (p[1].revents & POLLIN)) continue;  // time-out or woken: re-check stopping
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int cfd = ::accept4(s.listenFd.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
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
    if (!base::SpawnDetached([state, conn] {
          state->serveConnection(conn);
          state->forget(conn.get());
        })) {
      conn->close();
      s.forget(conn.get());
    }
  }
  {
    std::lock_guard lk(s.mu);
    s.listenFd.reset();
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
  if (s.wakeFd) {
    const uint64_t one = 1;
    (void)!::write(s.wakeFd.get(), &one, sizeof one);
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
