// Reused statements: what one use bound or read must not reach the next, a read must not stay open after
// it returned (another connection could not write the file), and readers running at once never share one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

#include "database/test_util.h"

namespace sonarch::database {
namespace {

using testing::StoreTest;

class Reuse : public StoreTest {};

TEST_F(Reuse, LookupsAfterEachOtherSeeOnlyTheirOwnKey) {
  DB& db = open();
  UserDB u;
  u.Username = "admin";
  u.PasswordHash = "$2b$10$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz01234";
  u.Role = "admin";
  ASSERT_FALSE(db.SaveUser(u));
  for (int i = 0; i < 3; ++i) {
    auto hit = db.GetUser("admin");
    ASSERT_TRUE(hit.ok());
    ASSERT_TRUE(hit->has_value());
    EXPECT_EQ((*hit)->Role, "admin");
    auto miss = db.GetUser("nobody");
    ASSERT_TRUE(miss.ok());
    EXPECT_FALSE(miss->has_value()) << "a reused lookup answered for the key of its previous use";
  }
  ASSERT_FALSE(db.SetSetting("k1", "v1"));
  auto a = db.GetSetting("k1");
  auto b = db.GetSetting("k2");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, "v1");
  EXPECT_EQ(*b, "");
}

TEST_F(Reuse, AReadLeavesNoLockOnTheFile) {
  DB& db = open();
  ASSERT_FALSE(db.SetSetting("a", "1"));
  ASSERT_FALSE(db.SetSetting("b", "2"));
  // A read that stops after its first row (one setting of several; a user found) is the case a kept
  // statement would leave open.
  ASSERT_TRUE(db.GetSetting("a").ok());
  ASSERT_TRUE(db.GetAllSettings().ok());
  ASSERT_TRUE(db.GetUser("x").ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE settings SET value = '3' WHERE key = 'a'; COMMIT;",
                              nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(other);
  auto a = db.GetSetting("a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "3");
}

TEST_F(Reuse, ParallelReadersGetTheirOwnAnswers) {
  DB& db = open();
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(db.SetSetting("key" + std::to_string(i), "value" + std::to_string(i)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; n < 2000; ++n) {
        const int i = (t + n) % 8;
        auto v = db.GetSetting("key" + std::to_string(i));
        if (!v.ok() || *v != "value" + std::to_string(i)) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace sonarch::database
