#pragma once
// The HTTP listener's reply writer: the status line, the header fields and the body framing of one
// reply onto its connection.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/conn.h"
#include "server/http.h"

namespace sonarch::server {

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

  bool write(std::string_view data) override;
  bool flush() override;
  bool sendFile(int fd, off_t offset, size_t length) override;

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
  void finish();

 private:
  void parseDeclaredLength();
  void startStreaming();
  bool sendBody(std::string_view data);
  void sendHeader(std::string_view bodyAfter);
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

}  // namespace sonarch::server
