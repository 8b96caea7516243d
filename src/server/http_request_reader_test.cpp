#include "server/http_request_reader.h"

#include <gtest/gtest.h>

namespace sonarch::server {
namespace {

TEST(BodyBudgetTest, BoundInAllAndPerAddress) {
  BodyBudget budget(10, 6);
  struct Step {
    const char* address;
    size_t n;
    bool granted;
    size_t heldAfter;
  } steps[] = {
      {"10.0.0.1", 6, true, 6},                               // one address up to its share
      {"10.0.0.1", 1, false, 6},                              // not a byte past it
      {"10.0.0.2", 4, true, 10},  {"10.0.0.3", 0, true, 10},  // nothing asked, nothing refused
      {"10.0.0.3", 1, false, 10},  // the bound in all is spent, though this address holds nothing
  };
  for (const auto& s : steps) {
    EXPECT_EQ(budget.reserve(s.address, s.n), s.granted) << s.address << " +" << s.n;
    EXPECT_EQ(budget.held(), s.heldAfter) << s.address << " +" << s.n;
  }
  budget.release("10.0.0.1", 4);
  EXPECT_EQ(budget.held(), 6u);
  EXPECT_TRUE(budget.reserve("10.0.0.3", 4));
  EXPECT_FALSE(budget.reserve("10.0.0.1", 1));  // the bound in all again
  budget.release("10.0.0.3", 4);
  EXPECT_TRUE(budget.reserve("10.0.0.1", 4));  // its share is 2 + 4 again
  EXPECT_FALSE(budget.reserve("10.0.0.1", 1));
}

TEST(BodyBudgetTest, AHoldGrowsAndGivesEverythingBack) {
  BodyBudget budget(100, 50);
  {
    BodyHold hold(budget, "10.0.0.1");
    EXPECT_TRUE(hold.growTo(20));
    EXPECT_TRUE(hold.growTo(10));  // never shrinks
    EXPECT_EQ(budget.held(), 20u);
    EXPECT_TRUE(hold.growTo(50));
    EXPECT_FALSE(hold.growTo(51));  // past the address's share: what it holds stays
    EXPECT_EQ(budget.held(), 50u);
    BodyHold other(budget, "10.0.0.2");
    EXPECT_TRUE(other.growTo(50));
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 0u);
  BodyHold again(budget, "10.0.0.1");
  EXPECT_TRUE(again.growTo(50));  // the address's share came back with the holds
}

}  // namespace
}  // namespace sonarch::server
