/*
 * Decides for each reply when the header goes out and how the client will find the end of the
 * body. Output collects in buf_ until the reply finishes, is flushed or grows too large; a length
 * declared by the handler skips that buffering. The paths meet in sendHeader, which takes effect
 * once, and later body bytes go through sendBody or straight from a file descriptor. A failed
 * connection call sets failed_, which makes later calls refuse or do nothing. finish comes last,
 * since it completes the framing.
 */
#include "server/http_reply_writer.h"

#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>  // before Beast's status header, whose inline printer needs it

namespace sonarch::server {

namespace http = boost::beast::http;

namespace {

constexpr size_t kReplyBuffer = 32 * 1024;  // replies up to this size go out with a Content-Length

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL, so '\0' has to be ruled out separately.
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
  // A code Beast does not know, such as 299, becomes "status code 299".
  if (r.empty() || r == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(r);
}

bool bodyAllowedFor(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

bool WireWriter::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (failed_ || hijacked_) return false;
  // Body bytes for a 1xx, 204 or 304 reply are dropped and still count as success, so handlers
  // need no special case.
  if (!bodyAllowedFor(status_)) return true;
  if (!headerSent_) {
    if (declaredLength_ < 0 && hdr_.has("Content-Length")) parseDeclaredLength();
    if (declaredLength_ < 0) {
      buf_.append(data);
      if (buf_.size() >= kReplyBuffer) startStreaming();
      return !failed_;
    }
    // Data past the declared length is cut: with 5 declared and 8 given, 5 go out.
    if (!head_ && declaredLength_ > 0 && !data.empty()) {
      // Header and first body bytes in one call, the body not copied.
      const auto first =
          data.substr(0, static_cast<size_t>(std::min<int64_t>(declaredLength_, static_cast<int64_t>(data.size()))));
      sendHeader(first);
      if (failed_) return false;
      written_ += static_cast<int64_t>(first.size());
      return true;
    }
    sendHeader({});
  }
  return sendBody(data);
}

bool WireWriter::flush() {
  if (status_ == 0) status_ = 200;
  if (failed_ || hijacked_) return false;
  if (!headerSent_) {
    if (declaredLength_ < 0 && hdr_.has("Content-Length")) parseDeclaredLength();
    // A flush before the end cannot know the final size, so a reply without a declared length has
    // to switch to streaming here.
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

bool WireWriter::sendFile(int fd, off_t offset, size_t length) {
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
      // pread takes its own offset, so the descriptor's file position is neither used nor moved.
      // End of file before `length` bytes counts as failure.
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

void WireWriter::finish() {
  if (hijacked_ || failed_) return;
  if (status_ == 0) status_ = 200;
  if (!headerSent_) {
    if (declaredLength_ < 0 && hdr_.has("Content-Length")) parseDeclaredLength();
    // HEAD with nothing buffered gets no Content-Length, as a 0 would misstate what GET returns.
    // HEAD with 120 bytes buffered announces 120 and sends none of them.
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
  // The zero-length chunk ends the body. HEAD never gets here, because startStreaming returns
  // before setting chunked_ for it.
  if (chunked_) {
    if (auto err = conn_->writeAll("0\r\n\r\n", 5)) fail(err);
    return;
  }
  if (declaredLength_ >= 0 && written_ != declaredLength_ && !head_ && bodyAllowedFor(status_)) {
    keepAlive_ = false;  // the client cannot find the end of this reply
  }
}

void WireWriter::parseDeclaredLength() {
  const std::string v = hdr_.get("Content-Length");
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole value must be a number: "12abc" and "-1" are removed, and declaredLength_ stays -1,
  // so the reply is buffered or streamed as if no length had been given.
  if (!v.empty() && end && *end == '\0' && n >= 0) {
    declaredLength_ = n;
  } else {
    hdr_.remove("Content-Length");
  }
}

void WireWriter::startStreaming() {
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
    // Without chunks only closing the connection marks the end. This must precede sendHeader,
    // which derives the Connection field from keepAlive_.
    keepAlive_ = false;
  }
  std::string pending;
  pending.swap(buf_);
  sendHeader(std::string());
  if (!pending.empty()) sendBody(pending);
}

bool WireWriter::sendBody(std::string_view data) {
  if (failed_) return false;
  // Empty data must stop here: framed as a chunk it would be "0" and end the body early.
  if (head_ || data.empty()) return true;
  if (declaredLength_ >= 0 && !chunked_) {
    // With 10 declared and 8 written, 5 more bytes are cut to 2; once no room is left, the write
    // is refused.
    const int64_t room = declaredLength_ - written_;
    if (room <= 0) return false;
    if (static_cast<int64_t>(data.size()) > room) data = data.substr(0, static_cast<size_t>(room));
  }
  base::Error err;
  if (chunked_) {
    char size[24];
    // The chunk size is in hex: 300 bytes give "12c". Sixteen digits, CRLF and the NUL fit in 24.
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

void WireWriter::sendHeader(std::string_view bodyAfter) {
  if (headerSent_) return;
  // Set before the write, so a failed send is not tried again.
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
    // A field whose name is empty or not an HTTP token is left out; the rest of the header still
    // goes.
    if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), tokenChar)) continue;
    out += f.name;
    out += ": ";
    for (char c : f.value) out += (c == '\r' || c == '\n') ? ' ' : c;  // no header injection
    out += "\r\n";
  }
  out += "\r\n";
  if (auto err = conn_->writeParts({out, bodyAfter})) fail(err);
}

}  // namespace sonarch::server
