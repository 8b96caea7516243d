/*
 * Answers the account requests and holds the rules and store routines beneath them. The two
 * handlers take the caller's name from X-Username, check the input and go through the store
 * routines, which all use the override pointer or else the process-wide store. AccountGuard gives
 * each account name its own lock, and a change holds it from reading the row to saving it.
 * accountRole works from a shared in-memory table of roles that is reloaded whenever the store's
 * write count differs from the one noted at the last load.
 */
#include "server/users.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/bcrypt.h"
#include "base/log.h"
#include "base/random.h"
#include "server/body_reader.h"
#include "server/reply.h"
#include "server/sessions.h"

namespace sonarch::server {

using database::UserDB;

namespace {

// Null means that store() falls back to GetDB(). Atomic, since request threads read it without a
// lock.
std::atomic<database::DB*> g_store{nullptr};

database::DB* store() {
  database::DB* db = g_store.load();
  return db ? db : database::GetDB();
}

// The lock of one account name. `refs` counts the guards that hold or await `mu`, and is itself
// changed only under g_slotsMu.
struct Slot {
  std::mutex mu;
  int refs = 0;
};

std::mutex g_slotsMu;
// Allocated once and never destroyed, so a thread still running at process exit finds the map
// intact. Access needs g_slotsMu.
std::map<std::string, std::unique_ptr<Slot>>& slots() {
  static auto* m = new std::map<std::string, std::unique_ptr<Slot>>();
  return *m;
}

// An unset time becomes the year-one text, so the field is present for an account that has never
// logged in.
std::string timeText(const std::optional<base::Time>& t) {
  return t ? base::FormatRFC3339(*t) : std::string("0001-01-01T00:00:00Z");
}

std::string callerOf(const Request& r) { return r.headers.get("X-Username"); }

// Name → role of every account, as of the store's account-write count `version`.
struct RoleCopy {
  std::mutex mu;
  database::DB* db = nullptr;
  uint64_t version = 0;
  bool loaded = false;
  std::unordered_map<std::string, std::string> roles;
};

RoleCopy& roleCopy() {
  static auto* c = new RoleCopy();
  return *c;
}

}  // namespace

void SetAccountStoreForTest(database::DB* db) {
  g_store.store(db);
  RoleCopy& c = roleCopy();
  std::lock_guard lk(c.mu);
  c.loaded = false;  // a new store may sit at a freed one's address with the same write count
}

// Blocks until no other guard holds the same name. The lock is not recursive: taking a second
// guard for that name on the same thread, for instance by calling AddUserToDB under one, would
// never return.
AccountGuard::AccountGuard(const std::string& username) : name_(username) {
  Slot* slot;
  {
    std::lock_guard lk(g_slotsMu);
    auto& entry = slots()[username];
    if (!entry) entry = std::make_unique<Slot>();
    // Counted before the wait below, so the slot cannot be erased while this thread queues for it.
    ++entry->refs;
    slot = entry.get();
  }
  // Taken after g_slotsMu is released: waiting for one busy account must not hold up guards of
  // other names.
  slot->mu.lock();
  slot_ = slot;
}

AccountGuard::~AccountGuard() {
  auto* slot = static_cast<Slot*>(slot_);
  // The slot outlives this unlock because our reference still counts. With A holding and B
  // waiting, refs is 2; A leaves and makes it 1, so B keeps the slot, and B's exit makes it 0 and
  // erases the entry.
  slot->mu.unlock();
  std::lock_guard lk(g_slotsMu);
  if (--slot->refs == 0) slots().erase(name_);
}

// Accepts 4 to 72 bytes. The upper limit is checked here so that a longer text gives an error
// instead of reaching bcrypt.
base::Result<std::string> hashPassword(std::string_view password) {
  if (password.size() < MinPasswordLength) {
    return base::Errorf("password must be at least {} characters", MinPasswordLength);
  }
  if (password.size() > base::kBcryptMaxPasswordBytes) {
    return base::Error("failed to hash password: bcrypt: password length exceeds 72 bytes");
  }
  auto h = base::BcryptHash(password, 10);
  if (!h.ok()) return base::Errorf("failed to hash password: {}", h.error().message());
  return h.value();
}

bool verifyPassword(std::string_view password, std::string_view hash) {
  if (password.size() > base::kBcryptMaxPasswordBytes || password.find('\0') != std::string_view::npos) {
    verifyDummyPassword(password);  // refused without hashing: spend the same time anyway
    return false;
  }
  return base::BcryptVerify(password, hash);
}

void verifyDummyPassword(std::string_view password) {
  // A hash of a random text, made once: comparing against it costs what a real comparison costs.
  static const std::string dummy = [] {
    auto h = base::BcryptHash(base::RandomHex(16), 10);
    return h.ok() ? h.value() : std::string();
  }();
  // Brings refused input into a form that can be compared: 100 bytes are cut to 72, and NUL bytes
  // become '0'.
  std::string usable(password.substr(0, std::min(password.size(), base::kBcryptMaxPasswordBytes)));
  for (char& c : usable) {
    if (c == '\0') c = '0';
  }
  (void)base::BcryptVerify(usable, dummy);
}

// Asks for three of four character classes: "abc123" has two and fails, "abc123X" has three and
// passes. Blanks and bytes outside ASCII count towards the length but belong to no class.
bool isStrongPassword(std::string_view p) {
  if (p.size() < MinPasswordLength) return false;
  bool special = false, digit = false, lower = false, upper = false;
  for (unsigned char c : p) {
    // The four ranges are the ASCII punctuation lying before, between and after the digits and
    // letters.
    if ((c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~')) {
      special = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    }
  }
  return int(special) + int(digit) + int(lower) + int(upper) >= 3;
}

bool ValidateUsername(std::string_view u) {
  if (u.size() < 3 || u.size() > 32) return false;
  for (unsigned char c : u) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidateRole(std::string_view role) { return role == "admin" || role == "user"; }

base::Result<std::optional<UserDB>> getUserFromDB(const std::string& username) { return store()->GetUser(username); }
base::Error saveUserToDB(const UserDB& user) { return store()->SaveUser(user); }
base::Result<std::vector<UserDB>> getAllUsersFromDB() { return store()->GetAllUsers(); }
base::Error deleteUserFromDB(const std::string& username) { return store()->DeleteUser(username); }

// Returns an error only when the table has to be reloaded and the store cannot be read.
base::Result<std::optional<std::string>> accountRole(const std::string& username) {
  database::DB* db = store();
  // Read before the table: a write that lands during the reload leaves the copy marked stale.
  const uint64_t version = db->UsersVersion();
  RoleCopy& c = roleCopy();
  // Held through the reload, so parallel requests wait for one read of the accounts instead of
  // each doing their own.
  std::lock_guard lk(c.mu);
  if (!c.loaded || c.db != db || c.version != version) {
    auto all = db->GetAllUsers();
    if (!all.ok()) {
      // Forces another attempt on the next call; old roles are not served after a failed reload.
      c.loaded = false;
      return all.error();
    }
    c.roles.clear();
    for (auto& u : all.value()) c.roles[u.Username] = std::move(u.Role);
    c.db = db;
    // Keeps the count read before the reload. If 7 was read and a write made it 8 meanwhile, the
    // next call compares 7 with 8 and loads again.
    c.version = version;
    c.loaded = true;
  }
  auto it = c.roles.find(username);
  if (it == c.roles.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::Error AddUserToDB(const std::string& username, const std::string& password, const std::string& role) {
  if (!ValidateUsername(username)) return base::Error("invalid username");
  if (!isStrongPassword(password)) return base::Error("password too weak");
  if (!ValidateRole(role)) return base::Error("invalid role");
  // Held from the existence check to the save, so two parallel creations of one name cannot both
  // find it free.
  AccountGuard guard(username);
  auto existing = getUserFromDB(username);
  if (!existing.ok()) return existing.error();
  if (existing.value()) return base::Errorf(base::ErrorKind::AlreadyExists, "user {} already exists", username);
  auto hash = hashPassword(password);
  if (!hash.ok()) return hash.error();
  UserDB u;
  u.Username = username;
  u.PasswordHash = hash.value();
  u.Role = role;
  u.CreatedAt = Now();
  return saveUserToDB(u);
}

// Relies on the wrapper in front of it to put the session's user name into X-Username.
void HandleUsers(ResponseWriter& w, Request& r) {
  const std::string caller = callerOf(r);
  {
    // Reads the caller's row from the store itself. An empty name, an unknown account and a store
    // error all end in the same 403, before the method is looked at.
    auto me = caller.empty() ? base::Result<std::optional<UserDB>>(std::optional<UserDB>()) : getUserFromDB(caller);
    if (!me.ok() || !me.value() || me.value()->Role != "admin") {
      sendJSONError(w, "Forbidden: admin access required", 403);
      return;
    }
  }
  if (r.method == "GET") {
    auto all = getAllUsersFromDB();
    if (!all.ok()) {
      sendJSONError(w, all.error().message(), 500);
      return;
    }
    base::Json list = base::Json::array();
    for (const auto& u : all.value()) {
      // Copies four chosen fields, so the password hash stays out of the reply.
      base::Json o = base::Json::object();
      o["created_at"] = timeText(u.CreatedAt);
      o["last_login_at"] = timeText(u.LastLoginAt);
      o["role"] = u.Role;
      o["username"] = u.Username;
      list.push_back(std::move(o));
    }
    sendJSONResponse(w, 200, list);
    return;
  }
  if (r.method == "POST") {
    std::string name, password, role;
    if (!BodyReader(r.body, NullBody::Refuse)
             .text("username", name)
             .text("password", password)
             .text("role", role)
             .ok()) {
      sendJSONError(w, "Invalid request body", 400);
      return;
    }
    if (!ValidateUsername(name)) {
      sendJSONError(w, "Username must be 3-32 characters and contain only letters, numbers, underscore and hyphen",
                    400);
      return;
    }
    if (!isStrongPassword(password)) {
      sendJSONError(w,
                    fmt::format("Password must be at least {} characters and contain uppercase, lowercase, and numbers",
                                MinPasswordLength),
                    400);
      return;
    }
    // Any other role text falls back to the lesser role: "Admin" creates a "user".
    if (!ValidateRole(role)) role = "user";
    // The rules were checked above; what can still fail is a taken name (409), the hashing, such
    // as for 73 bytes, or the store (both 400).
    if (auto err = AddUserToDB(name, password, role)) {
      sendJSONError(w, err.message(), err.is(base::ErrorKind::AlreadyExists) ? 409 : 400);
      return;
    }
    base::Json reply = base::Json::object();
    reply["message"] = fmt::format("User {} created successfully", name);
    reply["status"] = "created";
    sendJSONResponse(w, 201, reply);
    // The name needs no escaping here, having passed ValidateUsername. The DELETE branch does not
    // run that check and escapes it.
    base::Logf("Admin {} created new user: {} with role {}", base::EscapeForLog(caller), name, role);
    return;
  }
  if (r.method == "DELETE") {
    std::string name;
    if (!BodyReader(r.body, NullBody::Refuse).text("username", name).ok()) {
      sendJSONError(w, "Invalid request body", 400);
      return;
    }
    if (name == "admin") {
      sendJSONError(w, "Cannot delete admin user", 403);
      return;
    }
    {
      // Makes the deletion wait for a password change in progress, whose save would otherwise
      // bring the row back.
      AccountGuard guard(name);
      if (auto err = deleteUserFromDB(name)) {
        sendJSONError(w, err.message(), 500);
        return;
      }
    }
    // Comes after the deletion has succeeded; a store error leaves the user's sessions alone.
    sessionTable().removeUser(name);
    base::Json reply = base::Json::object();
    reply["message"] = fmt::format("User {} deleted successfully", name);
    reply["status"] = "deleted";
    sendJSONResponse(w, 200, reply);
    base::Logf("Admin {} deleted user: {}", base::EscapeForLog(caller), base::EscapeForLog(name));
    return;
  }
  sendMethodNotAllowed(w);
}

void HandleChangePassword(ResponseWriter& w, Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  std::string user = callerOf(r);
  // Without the header the name comes from the session cookie, if that session is still known.
  if (user.empty()) {
    if (auto token = r.cookie(kSessionCookie)) {
      if (auto s = sessionTable().get(*token)) user = s->Username;
    }
  }
  if (user.empty()) {
    sendJSONError(w, "Unauthorized", 401);
    return;
  }
  std::string oldPw, newPw;
  if (!BodyReader(r.body, NullBody::Refuse).text("old_password", oldPw).text("new_password", newPw).ok()) {
    sendJSONError(w, "Invalid request body", 400);
    return;
  }
  if (oldPw.empty() || newPw.empty()) {
    sendJSONError(w, "Old and new passwords are required", 400);
    return;
  }
  // Only the length is asked for here, not the character classes required of a new account.
  if (newPw.size() < MinPasswordLength) {
    sendJSONError(w, fmt::format("Password must be at least {} characters", MinPasswordLength), 400);
    return;
  }
  {
    // Covers reading, comparing, hashing and saving, and ends before the sessions are touched.
    AccountGuard guard(user);
    auto account = getUserFromDB(user);
    if (!account.ok() || !account.value()) {
      sendJSONError(w, "User not found", 404);
      return;
    }
    if (!verifyPassword(oldPw, account.value()->PasswordHash)) {
      sendJSONError(w, "Invalid old password", 401);
      base::Logf("Failed password change attempt for user: {} from {}", base::EscapeForLog(user), r.remoteAddr);
      return;
    }
    auto hash = hashPassword(newPw);
    if (!hash.ok()) {
      sendJSONError(w, "Error processing password", 500);
      return;
    }
    UserDB updated = *account.value();  // read under the account's lock: only the hash changes
    updated.PasswordHash = hash.value();
    if (auto err = saveUserToDB(updated)) {
      sendJSONError(w, "Error saving password", 500);
      return;
    }
  }
  // Reached only once the new hash is stored, so a failed change logs nobody out.
  invalidateUserSessionsExceptCurrent(user, r);
  base::Json reply = base::Json::object();
  reply["message"] = "Password successfully changed";
  reply["status"] = "password_changed";
  sendJSONResponse(w, 200, reply);
  base::Logf("Password changed for user: {} from {}", base::EscapeForLog(user), r.remoteAddr);
}

}  // namespace sonarch::server
