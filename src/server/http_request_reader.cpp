/*
 * Turns bytes from a connection into one parsed request while charging its body to a budget shared
 * by all connections. readRequest feeds Beast's parser from buf, reading more when it runs dry,
 * and pauses after the header so that the transfer coding and the body's budget are settled before
 * body bytes are stored. Bytes beyond the request stay in buf for the next call. The charge lives
 * in the caller's BodyHold, so it lasts beyond the return, until that hold is destroyed.
 */
#include "server/http_request_reader.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>

namespace sonarch::server {

namespace http = boost::beast::http;

bool BodyBudget::reserve(const std::string& address, size_t n) {
  std::lock_guard lk(mu_);
  auto [it, added] = perAddressBytes_.try_emplace(address, 0);
  // Compares against the room left instead of adding, so a huge n cannot wrap around. With a total
  // of 10 and 6 held, 5 is refused because only 4 remain. The min calls keep the subtraction from
  // going below zero.
  if (n > total_ - std::min(bytes_, total_) || n > perAddress_ - std::min(it->second, perAddress_)) {
    // Drops the entry try_emplace may just have made, so refused addresses do not pile up in the
    // map.
    if (it->second == 0) perAddressBytes_.erase(it);
    return false;
  }
  bytes_ += n;
  it->second += n;
  return true;
}

void BodyBudget::release(const std::string& address, size_t n) {
  // A BodyHold that never grew releases 0 and skips the lock. Otherwise n must have been reserved
  // before for the same address, since the counters are unsigned.
  if (n == 0) return;
  std::lock_guard lk(mu_);
  bytes_ -= n;
  auto it = perAddressBytes_.find(address);
  if (it != perAddressBytes_.end() && (it->second -= n) == 0) perAddressBytes_.erase(it);
}

size_t BodyBudget::held() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

namespace {

constexpr const char* kBusy = "Server busy, try again later";  // the body budget is spent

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
  // Decoded only after the split at '?', so an encoded "%3F" stays part of the path. An encoded
  // NUL is refused, because C string functions would end the path there.
  auto decoded = PercentDecode(rawPath, false);
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  *path = std::move(*decoded);
  return true;
}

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
      // Empty list elements are not counted, so "chunked, " is one coding, while "gzip, chunked"
      // is two and refused. The count runs across repeated Transfer-Encoding fields.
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

bool readRequest(Conn& conn, std::string& buf, size_t& off, const RequestLimits& limits, BodyHold& hold,
                 const std::function<bool()>& headerRead, Request& req, bool* keepAlive,
                 SteadyClock::time_point* headerDone, int* errStatus, std::string* errText) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  parser.body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));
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
        // An upper bound, as the offered bytes include chunk framing. With 100 stored, 50 offered
        // and a capacity of 120, want is 150 and next is 240; 241 is charged, one more for the
        // string's terminator.
        const size_t want = std::min(body.size() + (buf.size() - off), limits.maxBodyBytes);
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
      // Not a failure: the parser has only an incomplete piece, so the loop goes on to read.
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
        // A false here leaves *errStatus as the caller passed it.
        if (!headerRead()) return false;  // closed to make room or shutting down
        const auto& h = parser.get();
        if (!onlyChunked(h)) {
          setError(400, "400 Bad Request", errStatus, errText);
          return false;
        }
        chunked = parser.chunked();
        // Without a Content-Length this is 0, which the hold grants at once; a chunked body is
        // charged above as it arrives.
        const size_t declared = parser.content_length() ? static_cast<size_t>(*parser.content_length()) : 0;
        if (!hold.growTo(declared)) {
          setError(503, kBusy, errStatus, errText);
          return false;
        }
        parser.eager(true);
        auto expect = h[http::field::expect];
        // Sent only after the coding and budget checks, so a client that waits for it does not
        // upload a body that would be refused. If the request is already complete there is nothing
        // to invite.
        if (!parser.is_done() && EqualsIgnoreCase(std::string_view(expect.data(), expect.size()), "100-continue") &&
            h.version() >= 11) {
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          if (conn.writeAll(kContinue, sizeof kContinue - 1)) return false;
        }
      }
      if (parser.is_done()) break;
      // No progress without an error would spin on the same bytes, so more are read.
      if (used == 0) needMore = true;
    }
    if (needMore) {
      // Consumed bytes go before each read, which keeps buf from accumulating the whole body.
      if (off > 0) {
        buf.erase(0, off);
        off = 0;
      }
      const auto n = conn.readSome(tmp, sizeof tmp);
      if (!n || *n == 0) {
        // A peer that closes with unparsed bytes left in buf has sent a broken request and gets a
        // 400.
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
  // Beast gives the version as major times ten plus minor, so 11 yields 1; anything below 1.0 is
  // treated as 1.0.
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
  // Targets that are not paths, such as the "host:port" of CONNECT, end here with a 400.
  if (req.target == "*" || !splitTarget(req.target, &req.path, &req.rawQuery)) {
    setError(400, "400 Bad Request", errStatus, errText);
    return false;
  }
  req.query = Query::Parse(req.rawQuery);
  return true;
}

}  // namespace sonarch::server
