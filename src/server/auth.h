#pragma once
// The two login endpoints and the account lock-out.

#include <optional>
#include <string>
#include <utility>

#include "base/timefmt.h"
#include "server/http.h"

namespace sonarch::server {

// The lock state of an account: locked while LockedUntil lies in the future. A failed read is "not locked".
std::pair<bool, base::Time> checkUserLocked(const std::string& username);
// One more failure for an existing account (locked from MaxFailedAttempts on). The caller holds the
// account's AccountGuard.
void incrementFailedAttempts(const std::string& username);
void resetFailedAttempts(const std::string& username);

// "14m5s", "42s": the time left of a lock, rounded to whole seconds.
std::string lockRemainingText(base::Time lockedUntil, base::Time now);

void HandleLoginPost(ResponseWriter& w, Request& r);
void HandleAuth(ResponseWriter& w, Request& r);

}  // namespace sonarch::server
