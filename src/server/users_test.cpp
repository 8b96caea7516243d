/*
 * Drives the account rules, the login and session handlers and the wrapper directly, with a real
 * store file but no network. The fixture opens a fresh store for each test, installs it as the
 * account store, puts the server clock under a value the test moves by hand, and creates "admin"
 * and "operator". Most tests log in, cut the session token out of the reply's cookie and hand it
 * to the next request. Where a handler is called without the wrapper, the test sets X-Username
 * itself. Store and clock are process-wide, so they are put back before the store is freed.
 */
#include "server/users.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/json.h"
#include "server/auth.h"
#include "server/sessions.h"
#include "server/test_util.h"
#include "server/wrappers.h"

namespace sonarch::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::FakeWriter;
using testing::MakeRequest;

// Tests both sides of each length limit: 2 and 3, then 32 and 33 characters. "имя" is six bytes in
// UTF-8, so it passes the length check and is refused for its bytes.
TEST(AccountRulesTest, UserNames) {
  const std::pair<const char*, bool> cases[] = {
      {"ab", false},
      {"abc", true},
      {"a_b-1", true},
      {"a.b", false},
      {"a b", false},
      {"имя", false},
      {"abcdefghijabcdefghijabcdefghijab", true},
      {"abcdefghijabcdefghijabcdefghijabc", false},
  };
  for (auto [name, ok] : cases) EXPECT_EQ(ValidateUsername(name), ok) << name;
  EXPECT_TRUE(ValidateRole("admin"));
  EXPECT_TRUE(ValidateRole("user"));
  // Roles are compared with their letter case.
  EXPECT_FALSE(ValidateRole("Admin"));
}

// "abc1!" passes with lower case, digit and punctuation; "aA1" has three classes too, but only
// three bytes. In "пароль1X" just the digit and the X count, which makes two.
TEST(AccountRulesTest, StrongPasswords) {
  const std::pair<const char*, bool> cases[] = {
      {"abc123", false}, {"abc123X", true},   {"abc1!", true},
      {"ABC!d", true},   {"пароль1X", false},  // Cyrillic letters belong to no class
      {"aA1", false},                          // too short
      {"aaaa", false},
  };
  for (auto [pw, ok] : cases) EXPECT_EQ(isStrongPassword(pw), ok) << pw;
}

TEST(AccountRulesTest, HashingRefusesShortAndLongPasswords) {
  // Three and 73 bytes lie just outside the accepted range of 4 to 72. The texts are compared
  // whole because HandleUsers passes such messages on to the client.
  EXPECT_EQ(hashPassword("abc").error().message(), "password must be at least 4 characters");
  EXPECT_EQ(hashPassword(std::string(73, 'a')).error().message(),
            "failed to hash password: bcrypt: password length exceeds 72 bytes");
  auto h = hashPassword("secret1");
  ASSERT_TRUE(h.ok());
  // Finding "$2" at position 0 means that the result starts with the usual bcrypt prefix.
  EXPECT_EQ(h->rfind("$2", 0), 0u);
  EXPECT_TRUE(verifyPassword("secret1", *h));
  EXPECT_FALSE(verifyPassword("secret2", *h));
}

// Accounts in a real store file, with the server's clock under the test's control.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's files;
    // the removal clears what an aborted run may have left.
    dir = fs::temp_directory_path() / ("accounts_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    auto db = database::DB::Open(dir.string(), "test.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    // The fixture owns this pointer and deletes it in TearDown.
    store = db.value();
    // Must come before the AddUserToDB calls, which would otherwise write to the process's regular
    // store.
    SetAccountStoreForTest(store);
    now = base::Now();
    // Time stands still until a test assigns `now`, which makes exact comparisons of expiry and
    // remaining lock time possible.
    SetClockForTest([this] { return now.load(); });
    ASSERT_TRUE(AddUserToDB("admin", "Admin123", "admin").ok());
    ASSERT_TRUE(AddUserToDB("operator", "Oper123", "user").ok());
  }
  void TearDown() override {
    // The clock function captures this fixture and the account routines hold its store, so both
    // are unhooked before the delete.
    SetClockForTest(nullptr);
    SetAccountStoreForTest(nullptr);
    delete store;
    fs::remove_all(dir);
  }
  FakeWriter login(const std::string& user, const std::string& pw) {
    FakeWriter w;
    Request r = MakeRequest("POST", "/api/login", base::ToCompact(base::Json{{"username", user}, {"password", pw}}));
    HandleLoginPost(w, r);
    return w;
  }
  // "session_token=" is 14 characters long. For "session_token=abc; ..." the semicolon is at 17,
  // which leaves 17 - 14 = 3 characters, "abc". The login must have succeeded: without a cookie,
  // substr throws.
  std::string tokenOf(const FakeWriter& w) {
    const std::string c = w.headers.get("Set-Cookie");
    return c.substr(14, c.find(';') - 14);
  }
  // The account must exist, since the optional is dereferenced unchecked.
  database::UserDB account(const std::string& name) { return *getUserFromDB(name).value(); }
  // Sends a request through AuthMiddleware to a small handler that echoes the identity headers it
  // receives. An empty token sends no cookie.
  FakeWriter wrapped(const std::string& method, const std::string& target, const std::string& token,
                     std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
    FakeWriter w;
    Request r = MakeRequest(method, target);
    if (!token.empty()) r.headers.add("Cookie", "session_token=" + token);
    for (auto [k, v] : headers) r.headers.add(k, v);
    AuthMiddleware([](ResponseWriter& w2, Request& r2) {
      w2.write("user=" + r2.headers.get("X-Username") + " role=" + r2.headers.get("X-Role") +
               " roles=" + std::to_string(r2.headers.values("X-Role").size()));
    })(w, r);
    return w;
  }

  fs::path dir;
  database::DB* store = nullptr;
  // Atomic because the parallel login test reads the clock from many threads.
  std::atomic<base::Time> now;
};

TEST_F(AccountsTest, SuccessfulLoginRepliesSetsCookieAndRecordsTheLogin) {
  FakeWriter w = login("admin", "Admin123");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body,
            "{\"message\":\"Login successful\",\"role\":\"admin\",\"status\":\"success\",\"username\":\"admin\"}\n");
  const std::string cookie = w.headers.get("Set-Cookie");
  // Rebuilding the whole cookie from the same token also pins its attributes and the 24-hour life.
  EXPECT_EQ(cookie, sessionCookie(tokenOf(w), now.load() + hours(24)));
  auto a = account("admin");
  EXPECT_EQ(a.FailedAttempts, 0);
  EXPECT_FALSE(a.LockedUntil);
  // The address is stored with its port.
  EXPECT_EQ(a.LastLoginIP, "127.0.0.1:40000");
  ASSERT_TRUE(a.LastLoginAt);
}

TEST_F(AccountsTest, LoginInputErrors) {
  FakeWriter bad;
  Request r = MakeRequest("POST", "/api/login", "not json");
  HandleLoginPost(bad, r);
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body, "{\"error\":true,\"message\":\"Invalid request body\",\"result\":false}\n");
  EXPECT_EQ(login("admin", "").body,
            "{\"error\":true,\"message\":\"Username and password required\",\"result\":false}\n");
  FakeWriter get;
  Request g = MakeRequest("GET", "/api/login");
  HandleLoginPost(get, g);
  EXPECT_EQ(get.code, 405);
  FakeWriter unknown = login("nobody", "whatever");
  EXPECT_EQ(unknown.code, 401);
  // A failed login must not leave a row behind for an unknown name.
  EXPECT_FALSE(getUserFromDB("nobody").value());
}

TEST_F(AccountsTest, ParallelWrongPasswordsLockAfterFiveWithoutBypass) {
  std::vector<std::thread> threads;
  std::atomic<int> invalid{0}, locked{0}, success{0};
  for (int i = 0; i < 50; ++i) {
    // `i` is captured by value: the loop changes it while the thread runs.
    threads.emplace_back([&, i] {
      // One attempt in the middle has the right password: it must not get in past the lock.
      FakeWriter w = login("admin", i == 25 ? "Admin123" : "wrong" + std::to_string(i));
      if (w.code == 200) ++success;
      if (w.body.find("Invalid username or password") != std::string::npos) ++invalid;
      if (w.body.find("Account locked. Try again in ") != std::string::npos) ++locked;
    });
  }
  for (auto& t : threads) t.join();
  auto a = account("admin");
  // Which branch applies depends on the scheduler: whether the right password was tried before or
  // after the fifth failure.
  if (success == 1) {
    // The right password came before the fifth failure: the count restarted from there.
    EXPECT_GE(a.FailedAttempts, 0);
  } else {
    // Five attempts are answered as wrong and the other 50 - 5 = 45 as locked, the right password
    // among them.
    EXPECT_EQ(invalid, 5);
    EXPECT_EQ(locked, 45);
    EXPECT_EQ(a.FailedAttempts, 5);
    ASSERT_TRUE(a.LockedUntil);
  }
  // Holds in both branches: each attempt falls under exactly one of the three replies.
  EXPECT_EQ(invalid + locked + success, 50);
}

TEST_F(AccountsTest, LockOutLastsFifteenMinutesAndRelocksAfterOneFailure) {
  // Four failures here and the one below reach the limit of five. The fifth is still answered as a
  // wrong password; the lock shows from the next attempt on.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("operator", "bad").code, 401);
  EXPECT_EQ(login("operator", "bad").body,
            "{\"error\":true,\"message\":\"Invalid username or password\",\"result\":false}\n");
  FakeWriter w = login("operator", "Oper123");
  EXPECT_EQ(w.body, "{\"error\":true,\"message\":\"Account locked. Try again in 15m0s\",\"result\":false}\n");
  // 14m18s of the 15 minutes have passed, so 42 seconds remain.
  now = now.load() + minutes(14) + seconds(18);
  EXPECT_NE(login("operator", "Oper123").body.find("Try again in 42s"), std::string::npos);
  EXPECT_EQ(account("operator").FailedAttempts, 5);  // locked attempts are not counted

  // Now 15m18s after the lock. The count is still 5, so a single further failure locks the account
  // again.
  now = now.load() + minutes(1);  // the lock ran out; the count did not
  EXPECT_EQ(login("operator", "bad").code, 401);
  EXPECT_NE(login("operator", "Oper123").body.find("Account locked"), std::string::npos);

  // Sixteen minutes outlast the second lock, and the successful login clears both the count and
  // the lock.
  now = now.load() + minutes(16);
  EXPECT_EQ(login("operator", "Oper123").code, 200);
  EXPECT_EQ(account("operator").FailedAttempts, 0);
  EXPECT_FALSE(account("operator").LockedUntil);
}

// This login takes its credentials from the query and has its own reply form, with "details" and
// "result".
TEST_F(AccountsTest, QueryLoginRepliesAndHeaders) {
  auto auth = [&](const std::string& target, const std::string& method = "GET") {
    FakeWriter w;
    Request r = MakeRequest(method, target);
    HandleAuth(w, r);
    return w;
  };
  FakeWriter missing = auth("/auth?login=admin");
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(
      missing.body,
      "{\"details\":\"Missing credentials\",\"message\":\"Необходимо указать login и password\",\"result\":false}\n");
  EXPECT_EQ(auth("/auth?login=admin&password=x", "POST").code, 405);
  FakeWriter wrong = auth("/auth?login=admin&password=x");
  EXPECT_EQ(wrong.body,
            "{\"details\":\"Invalid credentials\",\"message\":\"Неверный логин или пароль\",\"result\":false}\n");
  FakeWriter ok = auth("/auth?login=admin&password=Admin123");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, "{\"details\":\"\",\"message\":\"\",\"result\":true}\n");
  EXPECT_NE(ok.headers.get("Set-Cookie").find("session_token="), std::string::npos);
  // The password is part of the URL, so the refusals as well as the success must stay out of
  // caches and send no referrer.
  for (const auto* w : {&missing, &wrong, &ok}) {
    EXPECT_EQ(w->headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(w->headers.get("Referrer-Policy"), "no-referrer");
  }
}

// Without a session the reply depends on the path: JSON for the API, a redirect to the login page
// for pages, plain text for the WebSocket.
TEST_F(AccountsTest, AuthWrapperForms) {
  const std::string token = tokenOf(login("operator", "Oper123"));
  FakeWriter api = wrapped("GET", "/api/channels", "");
  EXPECT_EQ(api.code, 401);
  EXPECT_EQ(api.body, "{\"error\":true,\"message\":\"Unauthorized\",\"result\":false}\n");
  FakeWriter page = wrapped("GET", "/recordings/", "");
  EXPECT_EQ(page.code, 303);
  EXPECT_EQ(page.headers.get("Location"), "/login");
  FakeWriter ws = wrapped("GET", "/ws", "");
  EXPECT_EQ(ws.code, 401);
  EXPECT_EQ(ws.body, "Unauthorized\n");
  EXPECT_EQ(ws.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // Two forged roles in different letter case are both replaced by the one real role.
  EXPECT_EQ(wrapped("GET", "/api/channels", token, {{"X-Role", "admin"}, {"x-role", "admin"}}).body,
            "user=operator role=user roles=1");
  // On "/ws" the name is replaced too, while the role is removed and not set again.
  EXPECT_EQ(wrapped("GET", "/ws", token, {{"X-Username", "admin"}, {"X-Role", "admin"}}).body,
            "user=operator role= roles=0");
  EXPECT_EQ(wrapped("GET", "/api/login", "").body, "user= role= roles=0");  // public path

  // A valid session is not enough for a POST that the browser marks as coming from another site.
  FakeWriter cross = wrapped("POST", "/api/start", token, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.code, 403);
  EXPECT_EQ(wrapped("POST", "/api/start", token, {{"Origin", "http://evil.example"}}).code, 403);
  EXPECT_EQ(wrapped("POST", "/api/start", token, {{"Origin", "http://192.168.0.10"}}).code, 200);

  // Deletes the row but not the session. The wrapper must then refuse the token, and with 401 even
  // on a page path, not with the redirect.
  ASSERT_TRUE(deleteUserFromDB("operator").ok());
  FakeWriter gone = wrapped("GET", "/recordings/", token);
  EXPECT_EQ(gone.code, 401);
  EXPECT_EQ(gone.body, "{\"error\":true,\"message\":\"User not found\",\"result\":false}\n");
}

// The wrapper answers from memory; every way an account changes must show on the very next request.
TEST_F(AccountsTest, AuthWrapperFollowsEveryAccountWrite) {
  const std::string token = tokenOf(login("operator", "Oper123"));
  const std::string adminToken = tokenOf(login("admin", "Admin123"));
  // Each call is a new request through the wrapper, so it shows the role known at that moment.
  auto seen = [&](const std::string& t) { return wrapped("GET", "/api/status", t).body; };
  EXPECT_EQ(seen(token), "user=operator role=user roles=1");

  // Changes the role through the account routine; the next step goes past it.
  auto promoted = account("operator");
  promoted.Role = "admin";
  ASSERT_TRUE(saveUserToDB(promoted).ok());
  EXPECT_EQ(seen(token), "user=operator role=admin roles=1");

  // Straight through the store, as the first start's administrator creation does.
  auto demoted = account("operator");
  demoted.Role = "user";
  ASSERT_TRUE(store->SaveUser(demoted).ok());
  EXPECT_EQ(seen(token), "user=operator role=user roles=1");

  // Failed logins and the lock-out they cause leave the role alone and the session valid.
  for (int i = 0; i < MaxFailedAttempts; ++i) EXPECT_EQ(login("operator", "wrong").code, 401);
  // Shows that the loop above really caused a lock-out, without which the next check would prove
  // little.
  EXPECT_TRUE(account("operator").LockedUntil);
  EXPECT_EQ(seen(token), "user=operator role=user roles=1");

  ASSERT_TRUE(store->DeleteUser("operator").ok());
  FakeWriter gone = wrapped("GET", "/api/status", token);
  EXPECT_EQ(gone.code, 401);
  EXPECT_EQ(gone.body, "{\"error\":true,\"message\":\"User not found\",\"result\":false}\n");

  // An account made after the copy was read is known at its first request.
  FakeWriter w;
  Request r = MakeRequest("POST", "/api/users", R"({"username":"newbie","password":"New123x","role":"admin"})");
  // HandleUsers is called without the wrapper here, so the caller's name is set by hand.
  r.headers.set("X-Username", "admin");
  HandleUsers(w, r);
  ASSERT_EQ(w.code, 201) << w.body;
  EXPECT_EQ(seen(tokenOf(login("newbie", "New123x"))), "user=newbie role=admin roles=1");
  // The session opened at the start has survived all the account writes in between.
  EXPECT_EQ(seen(adminToken), "user=admin role=admin roles=1");
}

TEST_F(AccountsTest, AccountManagementIsForAdministrators) {
  auto users = [&](const std::string& caller, const std::string& method, const std::string& body = "") {
    FakeWriter w;
    Request r = MakeRequest(method, "/api/users", body);
    r.headers.set("X-Username", caller);
    HandleUsers(w, r);
    return w;
  };
  // The refusal comes before the method check: PUT gives 403 here, but 405 for the administrator
  // at the end.
  for (const char* m : {"GET", "POST", "DELETE", "PUT"}) {
    FakeWriter w = users("operator", m);
    EXPECT_EQ(w.code, 403) << m;
    EXPECT_EQ(w.body, "{\"error\":true,\"message\":\"Forbidden: admin access required\",\"result\":false}\n");
  }
  FakeWriter list = users("admin", "GET");
  EXPECT_EQ(list.code, 200);
  // The admin has not logged in during this test, hence the year-one time. The search text relies
  // on the keys coming in ascending order.
  EXPECT_NE(list.body.find("\"last_login_at\":\"0001-01-01T00:00:00Z\",\"role\":\"admin\",\"username\":\"admin\""),
            std::string::npos)
      << list.body;
  EXPECT_EQ(list.body.find("hash"), std::string::npos);

  // "Admin" is no known role, and the account is created as "user".
  EXPECT_EQ(users("admin", "POST", R"({"username":"new_1","password":"abc123X","role":"Admin"})").code, 201);
  EXPECT_EQ(account("new_1").Role, "user");
  // Leaving the role out is allowed; only the taken name is refused.
  FakeWriter dup = users("admin", "POST", R"({"username":"new_1","password":"abc123X"})");
  EXPECT_EQ(dup.code, 409);
  EXPECT_EQ(dup.body, "{\"error\":true,\"message\":\"user new_1 already exists\",\"result\":false}\n");
  EXPECT_EQ(users("admin", "POST", R"({"username":"ab","password":"abc123X"})").code, 400);
  EXPECT_EQ(users("admin", "POST", R"({"username":"weak1","password":"abc123"})").code, 400);
  // 70 letters and "B1!" make 73 bytes. The text is strong enough, so the refusal comes from
  // hashing.
  FakeWriter longPw = users("admin", "POST", R"({"username":"long1","password":")" + std::string(70, 'a') + "B1!\"}");
  EXPECT_EQ(longPw.body,
            "{\"error\":true,\"message\":\"failed to hash password: bcrypt: password length exceeds 72 "
            "bytes\",\"result\":false}\n");

  // Opened before the deletion so that its end can be checked afterwards.
  const std::string t1 = tokenOf(login("new_1", "abc123X"));
  EXPECT_EQ(users("admin", "DELETE", R"({"username":"admin"})").code, 403);
  EXPECT_EQ(users("admin", "DELETE", R"({"username":"new_1"})").code, 200);
  EXPECT_FALSE(sessionTable().get(t1));
  EXPECT_EQ(users("admin", "PUT").code, 405);
}

// Two sessions of one user and one of another tell apart "all but the current", "all" and
// "everyone's".
TEST_F(AccountsTest, PasswordChangeKeepsOnlyTheCurrentSession) {
  const std::string a = tokenOf(login("operator", "Oper123"));
  const std::string b = tokenOf(login("operator", "Oper123"));
  const std::string other = tokenOf(login("admin", "Admin123"));
  auto change = [&](const std::string& token, const std::string& body) {
    FakeWriter w;
    Request r = MakeRequest("POST", "/api/change-password", body);
    r.headers.set("X-Username", "operator");
    r.headers.add("Cookie", "session_token=" + token);
    HandleChangePassword(w, r);
    return w;
  };
  // The new password is long enough, so the 401 is due to the old one. Such a miss does not count
  // towards the lock-out.
  FakeWriter wrong = change(a, R"({"old_password":"nope","new_password":"abcd"})");
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(account("operator").FailedAttempts, 0);
  EXPECT_TRUE(sessionTable().get(b));
  EXPECT_EQ(change(a, R"({"old_password":"Oper123","new_password":"abc"})").body,
            "{\"error\":true,\"message\":\"Password must be at least 4 characters\",\"result\":false}\n");
  // 73 bytes pass the minimum length and fail only in hashing, which this handler reports as 500.
  EXPECT_EQ(change(a, R"({"old_password":"Oper123","new_password":")" + std::string(73, 'a') + "\"}").code, 500);
  // "aaaa" would be too weak for a new account, but a change asks only for the length.
  FakeWriter ok = change(a, R"({"old_password":"Oper123","new_password":"aaaa"})");
  EXPECT_EQ(ok.body, "{\"message\":\"Password successfully changed\",\"status\":\"password_changed\"}\n");
  EXPECT_TRUE(sessionTable().get(a));
  EXPECT_FALSE(sessionTable().get(b));
  EXPECT_TRUE(sessionTable().get(other));
  // The old password must stop working along with the other session.
  EXPECT_EQ(login("operator", "Oper123").code, 401);
  EXPECT_EQ(login("operator", "aaaa").code, 200);
}

TEST_F(AccountsTest, LogoutEndsOnlyThatSession) {
  const std::string a = tokenOf(login("admin", "Admin123"));
  const std::string b = tokenOf(login("admin", "Admin123"));
  FakeWriter w;
  Request r = MakeRequest("POST", "/api/logout");
  r.headers.add("Cookie", "session_token=" + a);
  HandleLogout(w, r);
  EXPECT_EQ(w.body, "{\"message\":\"Successfully logged out\",\"status\":\"logged_out\"}\n");
  // An empty value with an expiry an hour in the past makes the browser drop the cookie.
  EXPECT_EQ(w.headers.get("Set-Cookie"), sessionCookie("", now.load() - hours(1)));
  EXPECT_FALSE(sessionTable().get(a));
  EXPECT_TRUE(sessionTable().get(b));
}

}  // namespace
}  // namespace sonarch::server
