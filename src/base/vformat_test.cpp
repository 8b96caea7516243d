#include "base/vformat.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace sonarch::base {
namespace {

using namespace std::chrono_literals;

TEST(VFormat, FlagsErrorsListsMaps) {
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  EXPECT_EQ(fmt::format("{}", Error("boom")), "boom");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  // The literal lists z first; std::map orders by key, so a is expected first.
  EXPECT_EQ(FormatMap(std::map<std::string, int>{{"z", 1}, {"a", 2}}), "map[a:2 z:1]");
}

TEST(VFormat, DurationsLikeTheRestOfTheSystem) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},  {1h, "1h0m0s"}, {90s, "1m30s"},    {1500ms, "1.5s"}, {250ms, "250ms"}, {1200ns, "1.2µs"},
      {5ns, "5ns"}, {-2s, "-2s"},   {3661s, "1h1m1s"}, {30s, "30s"},     {100ms, "100ms"}, {2h + 500ms, "2h0m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace sonarch::base
