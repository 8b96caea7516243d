#pragma once
// A small RAII wrapper over one prepared statement. Values only ever reach SQL as bound parameters.
// Prepare and step run under the connection's own mutex together with the read of its error text, so
// a reader running beside another reader never reports that one's message.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace sonarch::database {

// Holds the connection's mutex (recursive in serialized mode) for one call plus its error text, or for a
// whole short read: every call of SQLite takes it anyway, and taking it once instead of per bind, step
// and column keeps readers from handing it to each other a dozen times per lookup.
class ConnLock {
 public:
  explicit ConnLock(sqlite3* db) : m_(db ? sqlite3_db_mutex(db) : nullptr) {
    if (m_) sqlite3_mutex_enter(m_);
  }
  ~ConnLock() {
    if (m_) sqlite3_mutex_leave(m_);
  }
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;

 private:
  sqlite3_mutex* m_;
};

// Prepared statements kept for reuse, by SQL text. Parsing a statement costs far more than running a
// point lookup, and every authenticated request runs one; a statement is lent to one user at a time
// (readers run side by side under the store's shared lock), then reset and its bindings cleared, so no
// read stays open and no value of one use leaks into the next.
class StmtCache {
 public:
  StmtCache() = default;
  ~StmtCache() { clear(); }
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  void attach(sqlite3* db) { db_ = db; }
  sqlite3* db() const { return db_; }
  // A statement of that text, prepared now when none is free; nullptr with *err set on failure.
  sqlite3_stmt* take(std::string_view sql, base::Error* err);
  void give(std::string_view sql, sqlite3_stmt* s);
  // Finalizes every kept statement (before the connection closes).
  void clear();

 private:
  static constexpr size_t kKeptPerText = 4;  // more only while that many users run at once
  sqlite3* db_ = nullptr;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> free_;
};

// Read-only connections to the same file for the point lookups that every request makes (the account
// of each authenticated request, settings, desired states). One shared connection serialises every
// call of every reader on its mutex; readers on connections of their own run side by side. They run
// under the store's shared lock like any read, so they never overlap one of the store's own writes.
class ReaderPool {
 public:
  struct Reader {
    sqlite3* db = nullptr;
    StmtCache stmts;
    ~Reader();
  };
  ReaderPool() = default;
  ~ReaderPool() { close(); }
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  void setPath(std::string path) { path_ = std::move(path); }
  // A free reader, opened now when fewer than kMax exist; nullptr when all are busy or one cannot be
  // opened (the caller then uses the shared connection).
  Reader* acquire();
  void release(Reader* r);
  void close();

 private:
  static constexpr size_t kMax = 4;
  std::mutex mu_;
  std::string path_;
  size_t opened_ = 0;
  bool failed_ = false;  // opening once failed: stay on the shared connection
  std::vector<std::unique_ptr<Reader>> free_;
};

// One short read: a pooled reader of its own, else the shared connection held under its mutex for the
// whole read. Declare it before the statements it serves.
class ReadLease {
 public:
  ReadLease(ReaderPool& pool, StmtCache& shared) : pool_(pool), r_(pool.acquire()) {
    if (!r_) hold_.emplace(shared);
  }
  ~ReadLease() {
    if (r_) pool_.release(r_);
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  StmtCache& stmts() { return r_ ? r_->stmts : hold_->shared; }

 private:
  struct Hold {
    explicit Hold(StmtCache& s) : shared(s), lock(s.db()) {}
    StmtCache& shared;
    ConnLock lock;
  };
  ReaderPool& pool_;
  ReaderPool::Reader* r_;
  std::optional<Hold> hold_;
};

class Stmt {
 public:
  // A statement of its own, finalized at the end.
  Stmt(sqlite3* db, std::string_view sql);
  // A statement borrowed from the cache, given back at the end.
  Stmt(StmtCache& cache, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // The first failure of prepare or bind, if any.
  const base::Error& error() const { return err_; }

  // Bind by 1-based position.
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, bool v) { return bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bindNull(int idx);

  // One step: true with a row, false when done or failed (see error()).
  bool step();
  // Runs to completion; for statements that return no rows.
  base::Error exec();

  bool isNull(int col) const;
  std::string text(int col) const;  // NULL reads as empty
  int64_t int64(int col) const;     // NULL reads as 0
  int int32(int col) const { return static_cast<int>(int64(col)); }
  std::optional<base::Time> time(int col) const;  // NULL, empty and the zero instant read as unset

 private:
  void fail(int rc);

  sqlite3* db_;
  StmtCache* cache_ = nullptr;
  std::string sql_;  // the cache key
  sqlite3_stmt* s_ = nullptr;
  base::Error err_;
};

}  // namespace sonarch::database
