/*
 * Tests the session table, cookie authentication and the token format against a clock that stands
 * still. Each test gets its own SessionTable and a fixed `now`, from which expiries are built, so
 * they can be compared exactly. The CheckAuth test has to use the process-wide table instead and
 * removes its entry afterwards.
 */
#include "server/sessions.h"

#include <gtest/gtest.h>

#include "server/test_util.h"

namespace sonarch::server {
namespace {

using namespace std::chrono;
using testing::MakeRequest;

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now = base::Now();
    // The lambda reads the fixture's `now` at each call, so a test could move time by changing it.
    // It holds `this`, which is why TearDown must clear the clock before the fixture is destroyed.
    SetClockForTest([this] { return now; });
  }
  void TearDown() override { SetClockForTest(nullptr); }
  Session make(const std::string& token, const std::string& user, base::Time expires) {
    Session s;
    s.Token = token;
    s.Username = user;
    s.ExpiresAt = expires;
    s.CreatedAt = now;
    return s;
  }
  base::Time now;
  SessionTable table;
};

// The two sessions lie on either side of the 12-hour threshold: 13 hours left stays untouched, 11
// hours becomes 24.
TEST_F(SessionsTest, RenewalOnlyBelowTwelveHoursLeft) {
  table.add(make("a", "admin", now + hours(13)));
  table.add(make("b", "admin", now + hours(11)));
  EXPECT_EQ(table.check("a"), "admin");
  EXPECT_EQ(table.check("b"), "admin");
  EXPECT_EQ(table.get("a")->ExpiresAt, now + hours(13));
  EXPECT_EQ(table.get("b")->ExpiresAt, now + hours(24));
}

TEST_F(SessionsTest, ExpiredSessionsAreRefusedAndDropped) {
  table.add(make("old", "admin", now - seconds(1)));
  EXPECT_FALSE(table.check("old"));
  // get ignores expiry, so an empty result shows that check really erased the entry.
  EXPECT_FALSE(table.get("old"));
  EXPECT_FALSE(table.check("unknown"));
}

TEST_F(SessionsTest, SweepAndPerUserRemoval) {
  table.add(make("x1", "admin", now - seconds(5)));
  table.add(make("x2", "bob", now + hours(1)));
  table.add(make("x3", "bob", now + hours(1)));
  table.add(make("x4", "eve", now + hours(1)));
  // Just x1 is past its expiry. From here bob has x2 and x3, and eve's x4 must survive both
  // removals by user.
  EXPECT_EQ(table.sweepExpired(), 1);
  table.removeUserExcept("bob", "x3");
  EXPECT_FALSE(table.get("x2"));
  EXPECT_TRUE(table.get("x3"));
  table.removeUser("bob");
  EXPECT_FALSE(table.get("x3"));
  EXPECT_TRUE(table.get("x4"));
}

TEST_F(SessionsTest, CheckAuthReadsTheFirstSessionCookie) {
  Session s = make("tok123", "admin", now + hours(24));
  sessionTable().add(s);
  Request r = MakeRequest("GET", "/");
  // The unknown token "zzz" comes second; were it the one used, the check would fail.
  r.headers.add("Cookie", "other=1; session_token=tok123; session_token=zzz");
  EXPECT_EQ(CheckAuth(r), std::make_pair(std::string("admin"), true));
  Request none = MakeRequest("GET", "/");
  EXPECT_FALSE(CheckAuth(none).second);
  sessionTable().remove("tok123");
}

TEST_F(SessionsTest, TokenAndCookieForms) {
  const std::string t = generateSecureToken("admin");
  std::string text;
  // Turns each pair of hex digits back into one byte, undoing the token's encoding.
  for (size_t i = 0; i + 1 < t.size(); i += 2) text += static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16));
  ASSERT_EQ(text.rfind("admin:", 0), 0u) << text;
  // The search starts at 6, the length of "admin:", and so finds the colon after the nanoseconds.
  const size_t second = text.find(':', 6);
  EXPECT_EQ(text.substr(6, second - 6), std::to_string(duration_cast<nanoseconds>(now.time_since_epoch()).count()));
  EXPECT_EQ(text.size() - second - 1, 64u);
  // The clock stands still, so only the random part can make the two tokens differ.
  EXPECT_NE(generateSecureToken("admin"), t);

  const base::Time at = base::Time(seconds(1700000000));
  EXPECT_EQ(sessionCookie("abc", at),
            "session_token=abc; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace sonarch::server
