/*
 * Hashes and verifies passwords through libcrypt's reentrant calls. Both public functions first
 * refuse passwords that libcrypt would cut short, then hand runCrypt a setting: a freshly salted
 * one when hashing, the stored hash itself when verifying. The form check covers libcrypt's output
 * in the first case and the caller's hash in the second. Hashing reports a failure as an Error,
 * verifying as plain false.
 */
#include "base/bcrypt.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/random.h"

namespace sonarch::base {

namespace {

// Seven characters of prefix such as "$2b$10$", 22 of salt and 31 of digest.
constexpr size_t kHashLength = 60;

bool isBcryptChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost 04..31, "$", then 53 characters of bcrypt's base64.
bool wellFormed(std::string_view h) {
  if (h.size() != kHashLength || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < h.size(); ++i) {
    if (!isBcryptChar(h[i])) return false;
  }
  return true;
}

// Differences are gathered over the whole length, so the time does not tell where the first
// mismatch lies.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// crypt_rn with the scratch area on the heap (it is about 32 KiB) and wiped afterwards.
Result<std::string> runCrypt(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // The text must be copied before the wipe, because out points into data. A failure may be null
  // or a marker starting with '*', so the leading '$' is tested too.
  std::string result = out != nullptr && out[0] == '$' ? std::string(out) : std::string();
  explicit_bzero(data.get(), sizeof(crypt_data));
  if (result.empty()) return Error("bcrypt: hashing failed");
  return result;
}

Error checkPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) return Error("bcrypt: password length exceeds 72 bytes");
  // crypt takes a C string: anything after a NUL byte would be silently ignored.
  if (password.find('\0') != std::string_view::npos) return Error("bcrypt: password contains a NUL byte");
  return NoError();
}

}  // namespace

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (Error err = checkPassword(password)) return err;
  if (cost < 4 || cost > 31) return Errorf("bcrypt: cost {} is outside 4..31", cost);
  unsigned char entropy[16];
  RandomBytes(entropy, sizeof entropy);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Sixteen random bytes are the 128 bits of a bcrypt salt; setting receives prefix, cost and
  // encoded salt.
  const char* salt = crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(entropy),
                                      sizeof entropy, setting, sizeof setting);
  explicit_bzero(entropy, sizeof entropy);
  if (salt == nullptr) return Error("bcrypt: salt generation failed");
  auto hash = runCrypt(password, setting);
  if (!hash) return hash.error();
  if (!wellFormed(*hash)) return Error("bcrypt: unexpected hash form");
  return hash;
}

bool BcryptVerify(std::string_view password, std::string_view hash) {
  // An Error is true when it holds a failure, so a refused password ends here.
  if (checkPassword(password) || !wellFormed(hash)) return false;
  // A string_view need not end in NUL, which crypt_rn requires. The digest after the salt can
  // stay, as bcrypt reads only the first 29 characters of a setting.
  const std::string setting(hash);
  auto computed = runCrypt(password, setting.c_str());
  return computed.ok() && constantTimeEqual(*computed, hash);
}

}  // namespace sonarch::base
