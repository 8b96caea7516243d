#pragma once
// The HTTP/1.1 listener: one thread per connection (small stacks, a cap on their number in all and per
// client address), requests parsed with Boost.Beast under a header-size, a body-size and a bound on the
// body bytes held by all connections together, the read, write and idle time-outs, and the orderly
// shutdown. Here: the acceptor and the connection table; the request reader and the reply writer have
// files of their own (http_request_reader, http_reply_writer), the only ones that include Boost.Beast.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"
#include "server/http.h"

namespace sonarch::server {

struct ListenerSettings {
  int port = 80;  // 0: any free port (tests)
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  std::chrono::milliseconds idleTimeout{120000};
  std::chrono::milliseconds shutdownGrace{30000};
  std::chrono::milliseconds lingerTimeout{1000};   // reading what follows a refused request
  std::chrono::milliseconds acceptRetryPause{10};  // after accept ran out of descriptors
  // Open connections in all, taken-over ones (WebSocket) included. When they are all taken, the one that
  // has waited longest without a complete request (idle, or still sending its header) is closed to make
  // room; only when every one is busy does a new client wait in the backlog. Not counted per subnet:
  // the operators share the appliance's network.
  size_t maxConnections = 512;
  // Open connections from one client address; a connection beyond it is closed at once.
  size_t maxConnectionsPerAddress = 64;
  size_t maxHeaderBytes = 32 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
  // Request-body bytes held by all connections together, and by those of one client address (so one
  // client cannot take the whole bound); a request that would pass either gets 503. A share is held
  // until its request is done, so it also stands for the decoding: a JSON body with one long string
  // costs about three times its size while it is parsed, hence a bound well below what the board can
  // spare for a wave of bodies.
  size_t maxBodyBytesTotal = 8 * 1024 * 1024;
  size_t maxBodyBytesPerAddress = 2 * 1024 * 1024;
  bool ipv4Only = false;  // tests: force the IPv4 fallback
};

class HttpListener {
 public:
  // `longReply` names the requests whose replies have no write time-out.
  HttpListener(ListenerSettings settings, Handler root, std::function<bool(const Request&)> longReply);
  ~HttpListener();

  // Opens the port and serves until shutdown(). No error after an orderly shutdown, also when shutdown()
  // came before the port was opened (the port is then never opened).
  base::Error serve();
  // Stops accepting, closes idle connections and waits at most shutdownGrace for requests in progress;
  // connections taken over by a handler are not waited for. An error when requests were still open.
  base::Error shutdown();
  // The bound port once serving (0 before).
  int port() const;
  // Connections currently tracked, taken-over ones included (tests).
  size_t connectionCount() const;
  // Connections without a complete request (fresh, idle or still in their header), the ones a newcomer
  // may displace (tests).
  size_t waitingCount() const;
  // Request-body bytes currently held (tests).
  size_t bodyBytesHeld() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sonarch::server
