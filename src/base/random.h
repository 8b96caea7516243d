#pragma once
// Cryptographically secure randomness from getrandom(2).

#include <cstddef>
#include <string>

namespace sonarch::base {

// Fills buf with n random bytes; aborts the process if the kernel cannot supply them (no fallback
// to weaker randomness).
void RandomBytes(void* buf, size_t n);
// n random bytes as lower-case hex (2n characters).
std::string RandomHex(size_t n);
// A random password of `length` characters from letters and digits.
std::string RandomPassword(size_t length);

}  // namespace sonarch::base
