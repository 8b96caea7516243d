#pragma once
// The HTTP/1.1 listener: one thread per connection (small stacks, a cap on their number), requests parsed
// with Boost.Beast under a header-size and a body-size bound, the read, write and idle time-outs, and the
// orderly shutdown. Boost.Beast stays inside http_listener.cpp.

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
  size_t maxConnections = 512;
  size_t maxHeaderBytes = 32 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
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
  // Connections currently tracked (tests).
  size_t connectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sonarch::server
