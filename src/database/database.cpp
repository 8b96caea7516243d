#include "database/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "database/statement.h"

namespace sonarch::database {

namespace {

// The store holds SMB and VPN secrets: the file is created (or kept) readable by its owner only.
// SQLite gives its journal the database file's permissions.
Error prepareFile(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return base::PathError("open", path, errno);
  if (::fchmod(fd.get(), 0600) != 0) return base::PathError("chmod", path, errno);
  return base::NoError();
}

constexpr const char* kCreateStatements[] = {
    R"(CREATE TABLE IF NOT EXISTS recordings (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      channel_id TEXT NOT NULL,
      filename TEXT NOT NULL,
      file_path TEXT NOT NULL,
      size INTEGER DEFAULT 0,
      duration INTEGER DEFAULT 0,
      sample_rate INTEGER DEFAULT 0,
      channels INTEGER DEFAULT 0,
      format TEXT DEFAULT '',
      status TEXT DEFAULT 'recording',
      smb_folder TEXT DEFAULT '',
      smb_uploaded INTEGER DEFAULT 0,
      smb_uploaded_at DATETIME,
      smb_error TEXT,
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      completed_at DATETIME,
      FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
    ))",
    "CREATE INDEX IF NOT EXISTS idx_recordings_channel_id ON recordings(channel_id)",
    "CREATE INDEX IF NOT EXISTS idx_recordings_status ON recordings(status)",
    "CREATE INDEX IF NOT EXISTS idx_recordings_created_at ON recordings(created_at)",
    R"(CREATE TABLE IF NOT EXISTS devices (
      name TEXT PRIMARY KEY,
      card TEXT,
      device TEXT,
      description TEXT,
      channels INTEGER DEFAULT 2,
      working INTEGER DEFAULT 0,
      last_test DATETIME DEFAULT CURRENT_TIMESTAMP
    ))",
    R"(CREATE TABLE IF NOT EXISTS settings (
      key TEXT PRIMARY KEY,
      value TEXT,
      updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
    ))",
    R"(CREATE TABLE IF NOT EXISTS smb_queue (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      recording_id INTEGER NOT NULL,
      local_path TEXT NOT NULL,
      remote_folder TEXT NOT NULL,
      filename TEXT NOT NULL,
      attempts INTEGER DEFAULT 0,
      status TEXT DEFAULT 'pending',
      error TEXT,
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      next_retry DATETIME,
      FOREIGN KEY (recording_id) REFERENCES recordings(id) ON DELETE CASCADE
    ))",
    R"(CREATE TABLE IF NOT EXISTS settings_history (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      table_name TEXT NOT NULL,
      record_id TEXT,
      field_name TEXT NOT NULL,
      old_value TEXT,
      new_value TEXT,
      changed_by TEXT,
      changed_at DATETIME DEFAULT CURRENT_TIMESTAMP
    ))",
    R"(CREATE TABLE IF NOT EXISTS channel_schedules (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      channel_id TEXT NOT NULL,
      enabled INTEGER DEFAULT 0,
      start_date TEXT,
      start_time TEXT,
      end_date TEXT,
      end_time TEXT,
      repeat_daily INTEGER DEFAULT 0,
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
    ))",
    R"(CREATE TABLE IF NOT EXISTS users (
      username TEXT PRIMARY KEY,
      password_hash TEXT NOT NULL,
      role TEXT DEFAULT 'user',
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      last_login_at DATETIME,
      last_login_ip TEXT,
      failed_attempts INTEGER DEFAULT 0,
      locked_until DATETIME
    ))",
    R"(CREATE TABLE IF NOT EXISTS video_recordings (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      channel_id TEXT NOT NULL,
      filename TEXT NOT NULL,
      file_path TEXT NOT NULL,
      size INTEGER DEFAULT 0,
      duration INTEGER DEFAULT 0,
      width INTEGER DEFAULT 0,
      height INTEGER DEFAULT 0,
      framerate INTEGER DEFAULT 0,
      bitrate INTEGER DEFAULT 0,
      codec TEXT DEFAULT '',
      status TEXT DEFAULT 'recording',
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      completed_at DATETIME,
      FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
    ))",
};

}  // namespace

// Readers and cached statements go before the connection. sqlite3_close_v2 with statements still
// unfinalized would leave the connection open until the last of them is finalized.
DB::~DB() {
  readers_.close();
  stmts_.clear();
  if (conn_) sqlite3_close_v2(conn_);
}

Result<DB*> DB::Open(const std::string& dir, const std::string& file) {
  // The unique_ptr owns the object until initDB succeeds, so a failed open runs the destructor; on
  // success the caller takes ownership of the raw pointer.
  std::unique_ptr<DB> db(new DB());
  if (Error e = db->initDB(dir, file)) return e;
  return db.release();
}

Error DB::initDB(const std::string& dir, const std::string& file) {
  if (Error e = base::MkdirAll(dir, 0755)) return e;
  const std::string path = dir + "/" + file;
  if (Error e = prepareFile(path)) return e;
  const int rc = sqlite3_open_v2(path.c_str(), &conn_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e(conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc));
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
    return e;
  }
  // Another process reading the file (an operator's sqlite3, a backup) holds it shared for a moment;
  // a write then waits for it instead of failing at once and losing a recording's row.
  sqlite3_busy_timeout(conn_, 5000);
  stmts_.attach(conn_);
  if (Error e = createTables()) return e;
  migrateVideoColumns();
  readers_.setPath(path);
  base::LogLine("Database initialized successfully");
  return base::NoError();
}

Error DB::createTables() {
  if (Error e = Stmt(conn_, ChannelsTableSQL()).exec()) return e;
  for (const char* sql : kCreateStatements) {
    if (Error e = Stmt(conn_, sql).exec()) return e;
  }
  return base::NoError();
}

void DB::migrateVideoColumns() {
  for (const ChannelField& col : kChannelFields) {
    if (!col.addedLater) continue;
    Stmt check(conn_, "SELECT COUNT(*) FROM pragma_table_info('channels') WHERE name = ?");
    check.bind(1, col.column);
    int64_t count = 0;
    if (check.step()) count = check.int64(0);
    if (check.error()) {
      base::Logf("Warning: failed to check column {}: {}", col.column, check.error());
      continue;
    }
    if (count != 0) continue;
    // Only the fixed names, types and literals above are formatted into this statement.
    const std::string alter =
        fmt::format("ALTER TABLE channels ADD COLUMN {} {} DEFAULT {}", col.column, col.sqlType, SQLDefault(col));
    if (Error e = Stmt(conn_, alter).exec()) {
      base::Logf("Warning: failed to add column {}: {}", col.column, e);
    } else {
      base::Logf("Added column {} to channels table", col.column);
    }
  }

  std::string update = "UPDATE channels SET ";
  bool first = true;
  for (const ChannelField& col : kChannelFields) {
    if (!col.addedLater) continue;
    if (!first) update += ", ";
    first = false;
    update += fmt::format("{0} = COALESCE({0}, {1})", col.column, SQLDefault(col));
  }
  update += " WHERE channel_type IS NULL OR channel_type = ''";
  if (Error e = Stmt(conn_, update).exec()) {
    base::Logf("Warning: failed to update existing channels: {}", e);
  }
}

DB* GetDB() {
  // call_once makes concurrent first callers wait for a single open. The pointer is never deleted,
  // so the store lives until the process ends.
  static std::once_flag once;
  static DB* instance = nullptr;
  std::call_once(once, [] {
    Result<DB*> db = DB::Open("data", "sonarch.db");
    // Fatalf ends the process, so the dereference below is reached only with an open store.
    if (!db) base::Fatalf("Failed to initialize database: {}", db.error());
    instance = *db;
  });
  return instance;
}

}  // namespace sonarch::database
