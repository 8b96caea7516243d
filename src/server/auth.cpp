#include "server/auth.h"

#include "base/log.h"
#include "base/vformat.h"
#include "server/body_reader.h"
#include "server/reply.h"
#include "server/sessions.h"
#include "server/users.h"

namespace sonarch::server {

using database::UserDB;

// The time means something only beside true; an unknown name or a lock already past gives false
// with a default time.
std::pair<bool, base::Time> checkUserLocked(const std::string& username) {
  auto u = getUserFromDB(username);
  if (!u.ok() || !u.value() || !u.value()->LockedUntil) return {false, base::Time()};
  const base::Time until = *u.value()->LockedUntil;
  if (until > Now()) return {true, until};
  return {false, base::Time()};
}

void incrementFailedAttempts(const std::string& username) {
  auto u = getUserFromDB(username);
  if (!u.ok() || !u.value()) return;  // unknown names are counted nowhere
  UserDB account = *u.value();
  account.FailedAttempts++;
  // The count stays as it is when a lock runs out, so the next wrong password finds it still at
  // the limit and locks the account again. A successful login or resetFailedAttempts sets it back
  // to 0.
  if (account.FailedAttempts >= MaxFailedAttempts) {
    account.LockedUntil = Now() + LockoutDuration;
    base::Logf("User {} locked until {} due to {} failed attempts", base::EscapeForLog(username),
               base::FormatRFC3339(*account.LockedUntil), account.FailedAttempts);
  }
  (void)saveUserToDB(account);
}

// Takes the guard itself, unlike incrementFailedAttempts. attemptLogin already holds it and
// therefore clears the same two fields in its own save.
void resetFailedAttempts(const std::string& username) {
  AccountGuard guard(username);
  auto u = getUserFromDB(username);
  if (!u.ok() || !u.value()) return;
  UserDB account = *u.value();
  account.FailedAttempts = 0;
  account.LockedUntil.reset();
  (void)saveUserToDB(account);
}

std::string lockRemainingText(base::Time lockedUntil, base::Time now) {
  using namespace std::chrono;
  const auto left = duration_cast<nanoseconds>(lockedUntil - now);
  // Adding half a second before the whole-number division rounds to the nearest second: 41.6 s
  // becomes 42.1 and gives 42, while 41.4 s becomes 41.9 and gives 41.
  const auto rounded = seconds((left.count() + 500000000LL) / 1000000000LL);
  return base::FormatDuration(duration_cast<nanoseconds>(rounded));
}

namespace {

enum class Outcome { Locked, Invalid, Success };

// Starts as Invalid, so a return that sets nothing is a refusal. lockedUntil is filled only for
// Locked and role only for Success.
struct LoginResult {
  Outcome outcome = Outcome::Invalid;
  base::Time lockedUntil;
  std::string role;
};

// The lock test, the password check and the failure count of one account run under its guard, so
// parallel attempts cannot slip past a lock that an earlier attempt is about to set.
LoginResult attemptLogin(const std::string& username, const std::string& password, const Request& r) {
  LoginResult res;
  AccountGuard guard(username);
  auto u = getUserFromDB(username);
  // Tested before the password, so even the right one is refused during a lock. Such an attempt is
  // not counted and does not move the end of the lock.
  if (u.ok() && u.value() && u.value()->LockedUntil && *u.value()->LockedUntil > Now()) {
    res.outcome = Outcome::Locked;
    res.lockedUntil = *u.value()->LockedUntil;
    return res;
  }
  // A failed read ends like an unknown name, so the caller cannot tell the two apart from a wrong
  // password.
  if (!u.ok() || !u.value()) {
    verifyDummyPassword(password);  // same cost as a real comparison: names do not show in reply times
    incrementFailedAttempts(username);
    return res;
  }
  if (!verifyPassword(password, u.value()->PasswordHash)) {
    incrementFailedAttempts(username);
    return res;
  }
  // Read again after the password check so that the save builds on the row as it is stored now. If
  // this read fails, the copy from the start of the attempt is used.
  auto fresh = getUserFromDB(username);
  UserDB account = fresh.ok() && fresh.value() ? *fresh.value() : *u.value();
  account.FailedAttempts = 0;
  account.LockedUntil.reset();
  account.LastLoginAt = Now();
  account.LastLoginIP = r.remoteAddr;
  (void)saveUserToDB(account);
  res.outcome = Outcome::Success;
  res.role = account.Role;
  return res;
}

void startSession(ResponseWriter& w, const Request& r, const std::string& username) {
  // One clock reading serves the session and its cookie, so both expire at the same moment.
  const base::Time now = Now();
  Session s;
  s.Token = generateSecureToken(username);
  s.Username = username;
  s.ExpiresAt = now + SessionDuration;
  s.CreatedAt = now;
  s.UserAgent = r.headers.get("User-Agent");
  s.IP = r.remoteAddr;
  sessionTable().add(s);
  w.header().add("Set-Cookie", sessionCookie(s.Token, now + SessionDuration));
}

base::Json authResponse(const std::string& details, const std::string& message, bool result) {
  base::Json o = base::Json::object();
  o["details"] = details;
  o["message"] = message;
  o["result"] = result;
  return o;
}

}  // namespace

void HandleLoginPost(ResponseWriter& w, Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  std::string username, password;
  if (!BodyReader(r.body, NullBody::Refuse).text("username", username).text("password", password).ok()) {
    sendJSONError(w, "Invalid request body", 400);
    return;
  }
  if (username.empty() || password.empty()) {
    sendJSONError(w, "Username and password required", 400);
    return;
  }
  const LoginResult res = attemptLogin(username, password, r);
  if (res.outcome == Outcome::Locked) {
    sendJSONError(w, "Account locked. Try again in " + lockRemainingText(res.lockedUntil, Now()), 401);
    return;
  }
  if (res.outcome == Outcome::Invalid) {
    sendJSONError(w, "Invalid username or password", 401);
    base::Logf("Failed login attempt for user: {} from {}", base::EscapeForLog(username), r.remoteAddr);
    return;
  }
  startSession(w, r, username);
  base::Json reply = base::Json::object();
  reply["message"] = "Login successful";
  reply["role"] = res.role;
  reply["status"] = "success";
  reply["username"] = username;
  sendJSONResponse(w, 200, reply);
  base::Logf("Successful login for user: {} from {} (role: {})", base::EscapeForLog(username), r.remoteAddr,
             base::EscapeForLog(res.role));
}

void HandleAuth(ResponseWriter& w, Request& r) {
  // The password travels in the query: keep it out of caches and referrers.
  w.header().set("Cache-Control", "no-store");
  w.header().set("Referrer-Policy", "no-referrer");
  if (!requireMethod(w, r, {"GET"})) return;
  const std::string username = r.queryValue("login");
  const std::string password = r.queryValue("password");
  if (username.empty() || password.empty()) {
    sendJSONResponse(w, 400, authResponse("Missing credentials", "Необходимо указать login и password", false));
    return;
  }
  const LoginResult res = attemptLogin(username, password, r);
  if (res.outcome == Outcome::Locked) {
    sendJSONResponse(
        w, 401,
        authResponse("Account locked",
                     "Аккаунт заблокирован. Попробуйте через " + lockRemainingText(res.lockedUntil, Now()), false));
    base::Logf("Blocked login attempt for locked user: {} from {}", base::EscapeForLog(username), r.remoteAddr);
    return;
  }
  if (res.outcome == Outcome::Invalid) {
    sendJSONResponse(w, 401, authResponse("Invalid credentials", "Неверный логин или пароль", false));
    base::Logf("Failed login attempt for user: {} from {}", base::EscapeForLog(username), r.remoteAddr);
    return;
  }
  startSession(w, r, username);
  sendJSONResponse(w, 200, authResponse("", "", true));
  base::Logf("Successful login for user: {} from {} (role: {})", base::EscapeForLog(username), r.remoteAddr,
             base::EscapeForLog(res.role));
}

}  // namespace sonarch::server
