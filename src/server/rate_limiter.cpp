#include "server/rate_limiter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace sonarch::server {

ReadResult FileSource::Read(char* buf, size_t len) {
  ReadResult res;
  if (left_ == 0) {
    res.eof = true;
    return res;
  }
  // A negative left_ means no limit, so only a positive one shortens the read.
  if (left_ > 0 && static_cast<int64_t>(len) > left_) len = static_cast<size_t>(left_);
  for (;;) {
    // pread() uses offset_ and leaves the descriptor's own position alone; an interrupted call is
    // repeated.
    const ssize_t n = ::pread(fd_, buf, len, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      res.err = base::Error(std::strerror(errno));
      return res;
    }
    if (n == 0) {
      res.eof = true;
      return res;
    }
    offset_ += n;
    if (left_ > 0) left_ -= n;
    res.n = static_cast<size_t>(n);
    return res;
  }
}

ReaderClock RealReaderClock() {
  return ReaderClock{[] { return std::chrono::steady_clock::now(); },
                     [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

RateLimiterReader::RateLimiterReader(ByteSource* reader, int64_t bytesPerSec, ReaderClock clock)
    : reader_(reader), bytesPerSec_(bytesPerSec), clock_(std::move(clock)) {
  startTime_ = clock_.now();
}

ReadResult RateLimiterReader::Read(char* buf, size_t len) {
  using namespace std::chrono;
  if (bytesPerSec_ <= 0) return reader_->Read(buf, len);
  size_t n = len;
  if (static_cast<int64_t>(n) > bytesPerSec_) n = static_cast<size_t>(bytesPerSec_);
  const double elapsed = duration<double>(clock_.now() - startTime_).count();
  const auto allowance = static_cast<int64_t>(elapsed * static_cast<double>(bytesPerSec_));
  if (bytesRead_ + static_cast<int64_t>(n) > allowance) {
    const double waitSec =
        static_cast<double>(bytesRead_ + static_cast<int64_t>(n) - allowance) / static_cast<double>(bytesPerSec_);
    const auto wait = nanoseconds(static_cast<int64_t>(waitSec * 1e9));
    if (wait > nanoseconds::zero() && wait < seconds(1)) clock_.sleep(wait);
  }
  ReadResult res = reader_->Read(buf, n);
  if (res.n > 0) bytesRead_ += static_cast<int64_t>(res.n);
  const auto after = clock_.now();
  if (after - startTime_ >= seconds(1)) {
    startTime_ = after;
    bytesRead_ = 0;
  }
  return res;
}

}  // namespace sonarch::server
