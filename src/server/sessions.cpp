/*
 * Keeps login sessions in one process-wide table and ties them to requests through a cookie. A
 * request's token goes from CheckAuth to check, which reads under a shared lock and takes the
 * exclusive lock just to drop or renew an entry. Logout removes a single session, while the
 * cleanup loop clears out expired ones that no request presents again. Expiry is judged by Now(),
 * which a test can replace.
 */
#include "server/sessions.h"

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/random.h"
#include "optimization/timings.h"
#include "server/reply.h"

namespace sonarch::server {

namespace {

std::mutex g_clockMu;
std::function<base::Time()> g_clock;
std::atomic<bool> g_clockSet{false};  // lets every request skip the lock while no test clock is set

}  // namespace

base::Time Now() {
  if (g_clockSet.load(std::memory_order_acquire)) {
    std::lock_guard lk(g_clockMu);
    // Tested again under the lock, because the clock may have been cleared after the flag was
    // read; the real time is then used.
    if (g_clock) return g_clock();
  }
  return base::Now();
}

void SetClockForTest(std::function<base::Time()> now) {
  std::lock_guard lk(g_clockMu);
  g_clock = std::move(now);
  // An empty function stores false, so passing nullptr brings the real clock back.
  g_clockSet.store(static_cast<bool>(g_clock), std::memory_order_release);
}

void SessionTable::add(const Session& s) {
  std::unique_lock lk(mu_);
  // A session with a token already in the table replaces the old entry.
  sessions_[s.Token] = s;
}

std::optional<std::string> SessionTable::check(const std::string& token) {
  // Only what the answer needs is copied: this runs on every authenticated request.
  std::string username;
  base::Time expiresAt;
  {
    std::shared_lock lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    username = it->second.Username;
    expiresAt = it->second.ExpiresAt;
  }
  const base::Time now = Now();
  // The instant of expiry itself still counts as valid, and sweepExpired draws the line at the
  // same place.
  if (now > expiresAt) {
    std::unique_lock lk(mu_);
    sessions_.erase(token);
    return std::nullopt;
  }
  // With 11 hours left the expiry moves to 24 hours from now; with 13 it stays. After a renewal,
  // more than 12 hours pass before this token needs the exclusive lock again.
  if (expiresAt - now < SessionRenewThreshold) {
    std::unique_lock lk(mu_);
    // The shared lock was released, so a logout may have removed the entry meanwhile. Inserting
    // here instead of looking it up would bring that session back.
    auto it = sessions_.find(token);
    if (it != sessions_.end()) it->second.ExpiresAt = now + SessionDuration;  // still present: renew
  }
  return username;
}

// Does not look at the expiry: an expired entry is returned as it is, neither dropped nor renewed.
std::optional<Session> SessionTable::get(const std::string& token) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<Session> SessionTable::remove(const std::string& token) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  // Copied first, since erase destroys the entry that the iterator points to.
  Session s = it->second;
  sessions_.erase(it);
  return s;
}

void SessionTable::removeUser(const std::string& username) {
  std::unique_lock lk(mu_);
  // The table is keyed by token, so finding a user's sessions means walking all of it under the
  // exclusive lock.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.Username == username; });
}

// When keepToken matches none of the user's sessions, all of them go.
void SessionTable::removeUserExcept(const std::string& username, const std::string& keepToken) {
  std::unique_lock lk(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.Username == username && kv.first != keepToken; });
}

int SessionTable::sweepExpired() {
  const base::Time now = Now();
  std::unique_lock lk(mu_);
  return static_cast<int>(std::erase_if(sessions_, [&](const auto& kv) { return kv.second.ExpiresAt < now; }));
}

size_t SessionTable::size() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

SessionTable& sessionTable() {
  static auto* table = new SessionTable();  // never destroyed: threads may use it until _exit
  return *table;
}

// Calling this can change the table, as check may renew or drop the session. A missing cookie and
// a refused token give the same answer.
std::pair<std::string, bool> CheckAuth(const Request& r) {
  auto token = r.cookie(kSessionCookie);
  if (!token) return {"", false};
  auto user = sessionTable().check(*token);
  if (!user) return {"", false};
  return {*user, true};
}

std::string generateSecureToken(const std::string& username) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  const std::string text = username + ":" + std::to_string(nanos) + ":" + base::RandomHex(32);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // Each byte becomes two digits, 'a' (0x61) giving "61", so no character of the user name can end
  // or split the cookie value.
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string sessionCookie(const std::string& value, base::Time expires) {
  return std::string(kSessionCookie) + "=" + value + "; Path=/; Expires=" + httpTime(expires) +
         "; HttpOnly; SameSite=Lax";
}

void invalidateUserSessionsExceptCurrent(const std::string& username, const Request& r) {
  sessionTable().removeUserExcept(username, r.cookie(kSessionCookie).value_or(""));
}

void CleanupExpiredSessions(const std::function<bool(std::chrono::milliseconds)>& waitStopped) {
  for (;;) {
    // Waits before sweeping, so the first sweep comes one interval after the start. The interval
    // is read anew each round, and a stop returns without a last sweep.
    if (waitStopped(optimization::GetTimings().sessionSweepInterval)) return;
    const int n = sessionTable().sweepExpired();
    if (n > 0) base::Logf("Cleaned up {} expired sessions", n);
  }
}

void HandleLogout(ResponseWriter& w, Request& r) {
  auto token = r.cookie(kSessionCookie);
  if (token && !token->empty()) {
    if (auto s = sessionTable().remove(*token)) {
      base::Logf("User logged out: {} from {}", base::EscapeForLog(s->Username), r.remoteAddr);
    }
    // An expiry one hour in the past makes the browser delete its cookie, even if the table no
    // longer held the session. The header must be added before the reply is sent.
    w.header().add("Set-Cookie", sessionCookie("", Now() - std::chrono::hours(1)));
  }
  base::Json body = base::Json::object();
  body["message"] = "Successfully logged out";
  body["status"] = "logged_out";
  sendJSONResponse(w, 200, body);
}

}  // namespace sonarch::server
