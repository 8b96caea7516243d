#pragma once
// bcrypt password hashes through libcrypt (libxcrypt). Only well-formed $2a$/$2b$/$2y$ hashes are
// accepted for verification; passwords longer than 72 bytes are refused (bcrypt would silently cut them).

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonarch::base {

inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// A new "$2b$" hash at `cost` (10 for accounts). Errors: password too long, libcrypt failure.
Result<std::string> BcryptHash(std::string_view password, int cost = 10);
// True only when `hash` is a well-formed bcrypt hash and `password` matches it. Comparison of the
// computed and stored hash is constant-time.
bool BcryptVerify(std::string_view password, std::string_view hash);

}  // namespace sonarch::base
