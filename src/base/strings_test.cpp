#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonarch::base {
namespace {

TEST(Trim, Cases) {
  const struct {
    std::string_view in, chars, out;
  } cases[] = {
      {" \ta b\t ", " \t", "a b"},    {"\t\t", " \t", ""},   {"", " \t", ""}, {"\na\n", " \t", "\na\n"},
      {"\n a\r\n", kWhiteSpace, "a"}, {" \ta ", " ", "\ta"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.chars), c.out) << '"' << c.in << '"';
  EXPECT_EQ(Trim("  x  "), "x");
}

TEST(AsciiLower, OnlyAsciiCapitalsChange) {
  EXPECT_EQ(AsciiLower("AbC-Z@[`09"), "abc-z@[`09");
  EXPECT_EQ(AsciiLower("ПРИВЕТ É"), "ПРИВЕТ É");  // UTF-8 bytes are left alone
}

TEST(Split, KeepsOrDropsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", "/"), V{""});
  EXPECT_EQ(Split("/a//b/", "/"), (V{"", "a", "", "b", ""}));
  EXPECT_EQ(Split("a\\b/c", "/\\"), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitNonEmpty("/a//b/", "/"), (V{"a", "b"}));
  EXPECT_EQ(SplitNonEmpty("", "/"), V{});
}

}  // namespace
}  // namespace sonarch::base
