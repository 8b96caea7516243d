#pragma once
// User accounts: the rules for names, roles and passwords, bcrypt hashing, the store routines, the
// per-account serialisation of changes, "/api/users" and "/api/change-password".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/database.h"
#include "server/http.h"

namespace sonarch::server {

inline constexpr size_t MinPasswordLength = 4;

base::Result<std::string> hashPassword(std::string_view password);
bool verifyPassword(std::string_view password, std::string_view hash);
// Burns the time of one bcrypt comparison (for names that have no account).
void verifyDummyPassword(std::string_view password);
bool isStrongPassword(std::string_view password);
bool ValidateUsername(std::string_view username);
bool ValidateRole(std::string_view role);

base::Result<std::optional<database::UserDB>> getUserFromDB(const std::string& username);
base::Error saveUserToDB(const database::UserDB& user);
base::Result<std::vector<database::UserDB>> getAllUsersFromDB();
base::Error deleteUserFromDB(const std::string& username);
// The account's role, or nullopt when there is no such account. Answered from a copy of the accounts
// kept in memory and read again after any account write through the store, so a request costs no
// file access and a change (deletion, role) counts from the next request on.
base::Result<std::optional<std::string>> accountRole(const std::string& username);

base::Error AddUserToDB(const std::string& username, const std::string& password, const std::string& role);

// The store the account routines use (GetDB() when unset); tests give their own.
void SetAccountStoreForTest(database::DB* db);

// Holds the account's lock: every read-modify-write of one account (login, failure count, password
// change, deletion) runs under it, so no change overwrites another with an old row.
class AccountGuard {
 public:
  explicit AccountGuard(const std::string& username);
  ~AccountGuard();
  AccountGuard(const AccountGuard&) = delete;
  AccountGuard& operator=(const AccountGuard&) = delete;

 private:
  std::string name_;
  void* slot_;
};

void HandleUsers(ResponseWriter& w, Request& r);
void HandleChangePassword(ResponseWriter& w, Request& r);

}  // namespace sonarch::server
