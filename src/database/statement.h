#pragma once
// A small RAII wrapper over one prepared statement. Values only ever reach SQL as bound parameters.
// Prepare and step run under the connection's own mutex together with the read of its error text, so
// a reader running beside another reader never reports that one's message.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace sonarch::database {

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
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
  sqlite3_stmt* s_ = nullptr;
  base::Error err_;
};

}  // namespace sonarch::database
