#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.h"

namespace sonarch::base {

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      FatalLine("getrandom failed");
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

std::string RandomHex(size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string raw(n, '\0');
  RandomBytes(raw.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string RandomPassword(size_t length) {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 57
  std::string out;
  while (out.size() < length) {
    unsigned char c;
    RandomBytes(&c, 1);
    if (c >= 256 - 256 % kSize) continue;  // rejection keeps the choice uniform
    out += kAlphabet[c % kSize];
  }
  return out;
}

}  // namespace sonarch::base
