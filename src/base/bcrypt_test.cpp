/*
 * Checks BcryptHash and BcryptVerify against each other and against hashes that libcrypt makes
 * directly, so an error shared by both functions can still show. Rejection tests start from a hash
 * that is known to verify and damage one part of it. Costs of 4 and 5 keep runs short, since each
 * step up doubles bcrypt's work.
 */
#include "base/bcrypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

namespace sonarch::base {
namespace {

// A hash made by libcrypt directly from a fixed setting, the way other programs produce them.
std::string cryptWith(const char* password, const char* setting) {
  // make_unique zeroes the struct, which crypt_rn needs on first use, and keeps this large object
  // off the stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password, setting, data.get(), sizeof(crypt_data));
  return out ? std::string(out) : std::string();
}

TEST(BcryptTest, HashHasCost10AndVerifies) {
  auto h = BcryptHash("correct horse");
  ASSERT_TRUE(h.ok()) << h.error().message();
  // 60 = 7 for "$2b$10$" + 22 of salt + 31 of digest.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(BcryptVerify("correct horse", *h));
  EXPECT_FALSE(BcryptVerify("correct horsE", *h));
  EXPECT_FALSE(BcryptVerify("", *h));
  // Fresh salt every time.
  EXPECT_NE(*BcryptHash("correct horse", 4), *BcryptHash("correct horse", 4));
}

TEST(BcryptTest, VerifiesHashesOfEveryPrefix) {
  // The 22 salt characters carry 132 bits for a 128-bit salt; the final 'u' is 48 in bcrypt's
  // alphabet, so its four spare bits are zero.
  for (const char* setting :
       {"$2a$05$abcdefghijklmnopqrstuu", "$2b$05$abcdefghijklmnopqrstuu", "$2y$05$abcdefghijklmnopqrstuu"}) {
    SCOPED_TRACE(setting);
    const std::string h = cryptWith("s3cret", setting);
    ASSERT_EQ(h.size(), 60u) << h;
    EXPECT_TRUE(BcryptVerify("s3cret", h));
    EXPECT_FALSE(BcryptVerify("s3cre", h));
  }
}

TEST(BcryptTest, RejectsMalformedHashes) {
  const std::string good = cryptWith("pw", "$2b$04$abcdefghijklmnopqrstuu");
  ASSERT_TRUE(BcryptVerify("pw", good));
  struct Case {
    const char* name;
    std::string hash;
  };
  std::string badChar = good;
  // Index 30 falls in the digest, which starts at 29.
  badChar[30] = '*';
  const Case cases[] = {
      {"empty", ""},
      {"short", good.substr(0, 59)},
      {"long", good + "x"},
      {"other scheme", "$2x$" + good.substr(4)},
      {"md5crypt", "$1$abcdefgh$" + std::string(48, 'a')},
      {"cost 03", "$2b$03$" + good.substr(7)},
      {"cost 32", "$2b$32$" + good.substr(7)},
      {"cost not digits", "$2b$1a$" + good.substr(7)},
      {"missing separator", "$2b$04x" + good.substr(7)},
      {"character outside the alphabet", badChar},
      {"crypt failure marker", "*0"},
  };
  for (const auto& c : cases) EXPECT_FALSE(BcryptVerify("pw", c.hash)) << c.name;
}

TEST(BcryptTest, PasswordLimits) {
  const std::string p72(72, 'x'), p73(73, 'x');
  auto h = BcryptHash(p72, 4);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(BcryptVerify(p72, *h));
  // bcrypt would cut a longer password to 72 bytes and accept it: refuse instead.
  EXPECT_FALSE(BcryptVerify(p73, *h));
  EXPECT_FALSE(BcryptHash(p73).ok());
  // The explicit length keeps the NUL inside the password; a C string would end after "a".
  EXPECT_FALSE(BcryptHash(std::string("a\0b", 3)).ok());
  EXPECT_FALSE(BcryptHash("pw", 3).ok());
}

}  // namespace
}  // namespace sonarch::base
