/*
 * Runs SQL through SQLite prepared statements and lends them out for reuse. A Stmt prepares its
 * own statement or takes one from a StmtCache; it is then bound, stepped and read, and its
 * destructor finalizes the statement or gives it back. The first error sticks and turns later
 * binds and steps into no-ops, so a chain of calls can be checked once at its end. ReaderPool
 * lends whole read-only connections, each with its own cache, so a Stmt must be gone before its
 * reader is released.
 */
#include "database/statement.h"

namespace sonarch::database {

namespace {
// The connection's message for its last failure; callers hold its mutex.
base::Error connError(sqlite3* db, int rc) {
  const char* msg = sqlite3_errmsg(db);
  return base::Error(msg && *msg ? std::string(msg) : std::string(sqlite3_errstr(rc)));
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (!db_) {
    err_ = base::Error("sql: database is closed");
    return;
  }
  ConnLock lock(db_);
  // The view need not end in a NUL, so its byte length is passed. Text holding only blanks or
  // comments succeeds with a null s_, which bind and step then skip.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

sqlite3_stmt* StmtCache::take(std::string_view sql, base::Error* err) {
  {
    // mu_ guards the map alone and is dropped before the slow prepare, so other threads can still
    // take kept statements meanwhile.
    std::lock_guard lk(mu_);
    auto it = free_.find(std::string(sql));
    if (it != free_.end() && !it->second.empty()) {
      sqlite3_stmt* s = it->second.back();
      it->second.pop_back();
      return s;
    }
  }
  ConnLock lock(db_);
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    *err = connError(db_, rc);
    return nullptr;
  }
  return s;
}

void StmtCache::give(std::string_view sql, sqlite3_stmt* s) {
  {
    ConnLock lock(db_);
    // Must precede the push below: once listed, another thread may take the statement at once.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  {
    std::lock_guard lk(mu_);
    auto& kept = free_[std::string(sql)];
    if (kept.size() < kKeptPerText) {
      kept.push_back(s);
      return;
    }
  }
  sqlite3_finalize(s);
}

void StmtCache::clear() {
  std::lock_guard lk(mu_);
  for (auto& [sql, list] : free_) {
    for (sqlite3_stmt* s : list) sqlite3_finalize(s);
  }
  free_.clear();
}

ReaderPool::Reader::~Reader() {
  // The member's own destructor would run only after the close below, too late for the statements
  // of this connection.
  stmts.clear();
  if (db) sqlite3_close_v2(db);
}

ReaderPool::Reader* ReaderPool::acquire() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      Reader* r = free_.back().release();
      free_.pop_back();
      return r;
    }
    if (failed_ || path_.empty() || opened_ >= kMax) return nullptr;
    // The slot is claimed before the slow open, outside the lock: with three open, two
    // simultaneous callers cannot both pass the check and make five.
    ++opened_;
  }
  auto r = std::make_unique<Reader>();
  // No mutex of SQLite's own: one user at a time by construction. A small page cache each: the store
  // is small and the board has little memory.
  int rc = sqlite3_open_v2(path_.c_str(), &r->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(r->db, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(r->db, 5000);
  if (rc != SQLITE_OK) {
    std::lock_guard lk(mu_);
    --opened_;
    failed_ = true;
    return nullptr;
  }
  r->stmts.attach(r->db);
  return r.release();
}

void ReaderPool::release(Reader* r) {
  std::lock_guard lk(mu_);
  free_.emplace_back(r);
}

void ReaderPool::close() {
  std::lock_guard lk(mu_);
  free_.clear();
  opened_ = 0;
}

Stmt::Stmt(StmtCache& cache, std::string_view sql) : db_(cache.db()) {
  if (!db_) {
    err_ = base::Error("sql: database is closed");
    return;
  }
  s_ = cache.take(sql, &err_);
  if (!s_) return;
  cache_ = &cache;
  // A copy, since the destructor needs the key after the caller's view may be gone.
  sql_ = sql;
}

Stmt::~Stmt() {
  if (cache_ && s_) {
    cache_->give(sql_, s_);
  } else {
    sqlite3_finalize(s_);
  }
}

void Stmt::fail(int rc) {
  if (err_) return;
  err_ = connError(db_, rc);
}

Stmt& Stmt::bind(int idx, std::string_view v) {
  if (err_ || !s_) return *this;
  ConnLock lock(db_);
  const int rc = sqlite3_bind_text(s_, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Stmt& Stmt::bind(int idx, int64_t v) {
  if (err_ || !s_) return *this;
  ConnLock lock(db_);
  const int rc = sqlite3_bind_int64(s_, idx, v);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Stmt& Stmt::bindNull(int idx) {
  if (err_ || !s_) return *this;
  ConnLock lock(db_);
  const int rc = sqlite3_bind_null(s_, idx);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Stmt::step() {
  if (err_ || !s_) return false;
  ConnLock lock(db_);
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail(rc);
  return false;
}

base::Error Stmt::exec() {
  // Stops at the first false: stepping again after completion would run the statement afresh.
  while (step()) {
  }
  return err_;
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return std::string();
  // The byte count is read after the text call, which may convert the value and change its length;
  // using it also keeps embedded NULs.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }

std::optional<base::Time> Stmt::time(int col) const {
  if (isNull(col)) return std::nullopt;
  return base::ParseStoreTime(text(col));
}

}  // namespace sonarch::database
