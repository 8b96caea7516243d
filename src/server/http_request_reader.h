#pragma once
// The HTTP listener's request reader: one request parsed with Boost.Beast under the header and body
// limits, its body's share taken from the budget that all connections hold together. Boost.Beast's
// parser stays inside http_request_reader.cpp.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "server/conn.h"
#include "server/http.h"

namespace sonarch::server {

// The request-body bytes held by all connections together and by those of each client address.
class BodyBudget {
 public:
  BodyBudget(size_t total, size_t perAddress) : total_(total), perAddress_(perAddress) {}
  // Takes `n` more bytes for a client address; false when that would pass the bound in all or the
  // address's share.
  bool reserve(const std::string& address, size_t n);
  void release(const std::string& address, size_t n);
  size_t held() const;

 private:
  const size_t total_;
  const size_t perAddress_;
  mutable std::mutex mu_;  // guards the two below; never held with another lock
  size_t bytes_ = 0;
  std::map<std::string, size_t> perAddressBytes_;
};

// The share of the body budget one request holds, returned when the request is done with.
class BodyHold {
 public:
  BodyHold(BodyBudget& budget, std::string address) : budget_(budget), address_(std::move(address)) {}
  ~BodyHold() { budget_.release(address_, held_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  // Grows the share to `total` bytes; false when the budget has no room.
  bool growTo(size_t total) {
    if (total <= held_) return true;
    if (!budget_.reserve(address_, total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  BodyBudget& budget_;
  const std::string address_;
  size_t held_ = 0;
};

struct RequestLimits {
  size_t maxHeaderBytes;
  size_t maxBodyBytes;
};

// Reads one request from `conn`: `buf` from `off` holds what was read ahead, and keeps what follows the
// request. `headerRead` is called once the header is complete (false from it ends the read) and
// `*headerDone` is set to that moment. False when no request could be read: `*errStatus` is then the
// status to answer with and `*errText` its text, or 0 when there is nothing sensible to answer.
bool readRequest(Conn& conn, std::string& buf, size_t& off, const RequestLimits& limits, BodyHold& hold,
                 const std::function<bool()>& headerRead, Request& req, bool* keepAlive,
                 SteadyClock::time_point* headerDone, int* errStatus, std::string* errText);

}  // namespace sonarch::server
