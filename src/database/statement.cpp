#include "database/statement.h"

namespace sonarch::database {

namespace {
// Holds the connection's mutex (recursive in serialized mode) for one call plus its error text.
class ConnLock {
 public:
  explicit ConnLock(sqlite3* db) : m_(sqlite3_db_mutex(db)) {
    if (m_) sqlite3_mutex_enter(m_);
  }
  ~ConnLock() {
    if (m_) sqlite3_mutex_leave(m_);
  }

 private:
  sqlite3_mutex* m_;
};
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (!db_) {
    err_ = base::Error("sql: database is closed");
    return;
  }
  ConnLock lock(db_);
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

void Stmt::fail(int rc) {
  if (err_) return;
  const char* msg = sqlite3_errmsg(db_);
  err_ = base::Error(msg && *msg ? std::string(msg) : std::string(sqlite3_errstr(rc)));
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
  while (step()) {
  }
  return err_;
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }

std::optional<base::Time> Stmt::time(int col) const {
  if (isNull(col)) return std::nullopt;
  return base::ParseStoreTime(text(col));
}

}  // namespace sonarch::database
