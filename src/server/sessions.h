#pragma once
// Login sessions: the process-wide table from token to session (memory only), the session check that
// the wrappers and pages use, renewal, logout, the hourly sweep and the session cookie.

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/timefmt.h"
#include "server/http.h"

namespace sonarch::server {

inline constexpr int MaxFailedAttempts = 5;
inline constexpr std::chrono::minutes LockoutDuration{15};
inline constexpr std::chrono::hours SessionDuration{24};
inline constexpr std::chrono::hours SessionRenewThreshold{12};
inline constexpr const char* kSessionCookie = "session_token";

// The server's clock (accounts and sessions); tests replace it.
base::Time Now();
void SetClockForTest(std::function<base::Time()> now);

struct Session {
  std::string Token;
  std::string Username;
  base::Time ExpiresAt;
  base::Time CreatedAt;
  std::string UserAgent;
  std::string IP;
};

class SessionTable {
 public:
  void add(const Session& s);
  // The session's user name when the token is valid; drops an expired entry and renews one with less than
  // SessionRenewThreshold left.
  std::optional<std::string> check(const std::string& token);
  std::optional<Session> get(const std::string& token) const;
  // Removes one session; its copy when it was present.
  std::optional<Session> remove(const std::string& token);
  void removeUser(const std::string& username);
  void removeUserExcept(const std::string& username, const std::string& keepToken);
  // Removes every session that expired before now; the count removed.
  int sweepExpired();
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
};

SessionTable& sessionTable();

// The request's user name and whether it carries a valid session.
std::pair<std::string, bool> CheckAuth(const Request& r);

// Hex of "user:nanoseconds:<64 random hex digits>".
std::string generateSecureToken(const std::string& username);

// "session_token=<v>; Path=/; Expires=<date>; HttpOnly; SameSite=Lax".
std::string sessionCookie(const std::string& value, base::Time expires);

void invalidateUserSessionsExceptCurrent(const std::string& username, const Request& r);

// The session sweep: every interval until `stop` says so (checked on a wake of `waitFor`).
void CleanupExpiredSessions(const std::function<bool(std::chrono::milliseconds)>& waitStopped);

void HandleLogout(ResponseWriter& w, Request& r);

}  // namespace sonarch::server
