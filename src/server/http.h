#pragma once
// The HTTP types that handlers see. The wire (parsing, framing, deadlines) lives in http_server.cpp.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "server/url.h"

namespace sonarch::server {

class Conn;

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // The first value, or empty text.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Removes every field of that name.
  void remove(std::string_view name);
  const std::vector<Field>& all() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;    // as sent
  std::string path;      // decoded
  std::string rawQuery;  // after "?", undecoded
  Query query;
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  int versionMinor = 1;

  std::string queryValue(std::string_view key) const { return query.get(key); }
  // The value of the first cookie with that name.
  std::optional<std::string> cookie(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Reply header fields; changes after the status line has been sent have no effect.
  virtual Headers& header() = 0;
  // Fixes the status (the first call wins). The header goes out with the first body bytes or at the end.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (status 200 when none was given); false when the client is gone.
  virtual bool write(std::string_view data) = 0;
  // Sends everything buffered so far to the client.
  virtual bool flush() = 0;
  // Sends `length` bytes of a file from `offset` as body; the caller set "Content-Length".
  virtual bool sendFile(int fd, off_t offset, size_t length) = 0;
  // Lets this reply run for as long as the client keeps reading.
  virtual void liftWriteDeadline() = 0;
  // Takes the connection over (WebSocket): the server neither reads, writes nor waits for it any more,
  // but it keeps counting against the connection limits until the handler returns. Only before anything
  // was written.
  virtual std::shared_ptr<Conn> hijack() = 0;
  virtual bool headerSent() const = 0;
  virtual int status() const = 0;

  // Endless replies (live streams) wait for their program's output through the writer, so that a
  // client that hangs up or resets is noticed at once, not at the next write. True when `fd` can be
  // read (data, its end or an error), false when the client has gone. Waits without a time-out.
  virtual bool waitForSource(int fd);
  // Endless replies keep the kernel's send buffer small, so that a client that stops reading makes
  // the writes stall within seconds instead of after minutes of buffered stream.
  virtual void limitSendBuffer(size_t bytes) { (void)bytes; }
  // Why the last write or flush failed; no error while none did.
  virtual base::Error writeError() const { return base::NoError(); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The HTTP date form: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpTime(base::Time t);

}  // namespace sonarch::server
