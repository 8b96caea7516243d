#pragma once
// A byte source that hands its bytes out no faster than a budget per second (downloads must not starve
// recording of disk and processor time). Pull-style: the consumer's Read sleeps when it is ahead.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace sonarch::server {

struct ReadResult {
  size_t n = 0;
  bool eof = false;  // the source has no more bytes
  base::Error err;   // a failure of the source
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadResult Read(char* buf, size_t len) = 0;
};

// Reads a descriptor from a position, at most `limit` bytes in all (-1: to the end).
class FileSource : public ByteSource {
 public:
  FileSource(int fd, off_t offset, int64_t limit = -1) : fd_(fd), offset_(offset), left_(limit) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  int fd_;
  off_t offset_;
  int64_t left_;
};

// The clock and the sleep of a rate-limited reader; tests give their own.
struct ReaderClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
ReaderClock RealReaderClock();

class RateLimiterReader : public ByteSource {
 public:
  // bytesPerSec <= 0: no limit. The source stays the caller's.
  RateLimiterReader(ByteSource* reader, int64_t bytesPerSec, ReaderClock clock = RealReaderClock());
  ReadResult Read(char* buf, size_t len) override;

  int64_t bytesRead() const { return bytesRead_; }

 private:
  ByteSource* reader_;
  int64_t bytesPerSec_;
  int64_t bytesRead_ = 0;
  std::chrono::steady_clock::time_point startTime_;
  ReaderClock clock_;
};

inline RateLimiterReader NewRateLimiterReader(ByteSource* reader, int64_t bytesPerSec,
                                              ReaderClock clock = RealReaderClock()) {
  return RateLimiterReader(reader, bytesPerSec, std::move(clock));
}

}  // namespace sonarch::server
