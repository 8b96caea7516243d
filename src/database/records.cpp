// Channel, recording, device, schedule and user records.

#include <mutex>
#include <shared_mutex>
#include <variant>

#include "base/json.h"
#include "base/log.h"
#include "base/overload.h"
#include "base/vformat.h"
#include "database/database.h"
#include "database/statement.h"

namespace sonarch::database {

namespace {

using base::Overload;

// The SELECT list: the later columns through COALESCE, so a row an older table held reads as its defaults.
std::string channelColumns() {
  std::string cols;
  for (const ChannelField& f : kChannelFields) {
    cols += f.addedLater ? fmt::format("COALESCE({}, {}), ", f.column, SQLDefault(f)) : fmt::format("{}, ", f.column);
  }
  return cols + "created_at, updated_at";
}

const std::string& channelSelectByID() {
  static const std::string sql = fmt::format("SELECT {} FROM channels WHERE id = ?", channelColumns());
  return sql;
}

const std::string& channelSelectAll() {
  static const std::string sql = fmt::format("SELECT {} FROM channels ORDER BY created_at ASC", channelColumns());
  return sql;
}

const std::string& channelUpsert() {
  static const std::string sql = [] {
    std::string cols, marks;
    for (const ChannelField& f : kChannelFields) {
      cols += fmt::format("{}, ", f.column);
      marks += "?, ";
    }
    return fmt::format("INSERT OR REPLACE INTO channels ({}updated_at) VALUES ({}CURRENT_TIMESTAMP)", cols, marks);
  }();
  return sql;
}

ChannelConfigDB readChannel(const Stmt& s) {
  ChannelConfigDB c;
  int i = 0;
  for (const ChannelField& f : kChannelFields) {
    std::visit(Overload{[&](std::string ChannelConfigDB::*m) { c.*m = s.text(i); },
                        [&](int ChannelConfigDB::*m) { c.*m = s.int32(i); },
                        [&](bool ChannelConfigDB::*m) { c.*m = s.int64(i) != 0; }},
               f.member);
    ++i;
  }
  c.CreatedAt = s.time(i);
  c.UpdatedAt = s.time(i + 1);
  return c;
}

// Same contract by position with readRecording: smb_uploaded is index 11 and completed_at 15.
constexpr const char* kRecordingColumns =
    "id, channel_id, filename, file_path, size, duration, sample_rate, channels, format, status, smb_folder, "
    "smb_uploaded, smb_uploaded_at, smb_error, created_at, completed_at";

RecordingDB readRecording(const Stmt& s) {
  RecordingDB r;
  r.ID = s.int64(0);
  r.ChannelID = s.text(1);
  r.Filename = s.text(2);
  r.FilePath = s.text(3);
  r.Size = s.int64(4);
  r.Duration = s.int32(5);
  r.SampleRate = s.int32(6);
  r.Channels = s.int32(7);
  r.Format = s.text(8);
  r.Status = s.text(9);
  r.SMBFolder = s.text(10);
  r.SMBUploaded = s.int64(11) != 0;
  r.SMBUploadedAt = s.time(12);
  r.SMBError = s.text(13);
  r.CreatedAt = s.time(14);
  r.CompletedAt = s.time(15);
  return r;
}

constexpr const char* kUserColumns =
    "username, password_hash, role, created_at, last_login_at, last_login_ip, failed_attempts, locked_until";

UserDB readUser(const Stmt& s) {
  UserDB u;
  u.Username = s.text(0);
  u.PasswordHash = s.text(1);
  u.Role = s.text(2);
  u.CreatedAt = s.time(3);
  u.LastLoginAt = s.time(4);
  u.LastLoginIP = s.text(5);
  u.FailedAttempts = s.int32(6);
  u.LockedUntil = s.time(7);
  return u;
}

}  // namespace

// ---- channels ----

std::string SQLDefault(const ChannelField& f) {
  if (std::holds_alternative<std::string ChannelConfigDB::*>(f.member)) return fmt::format("'{}'", f.textDefault);
  return std::to_string(f.intDefault);
}

std::string FieldText(const ChannelField& f, const ChannelConfigDB& c) {
  return std::visit(Overload{[&](std::string ChannelConfigDB::*m) { return c.*m; },
                             [&](int ChannelConfigDB::*m) { return std::to_string(c.*m); },
                             [&](bool ChannelConfigDB::*m) { return std::string(base::FormatBool(c.*m)); }},
                    f.member);
}

std::string ChannelsTableSQL() {
  std::string sql = "CREATE TABLE IF NOT EXISTS channels (\n";
  for (const ChannelField& f : kChannelFields) {
    sql += fmt::format("      {} {} {},\n", f.column, f.sqlType,
                       f.constraint ? std::string(f.constraint) : "DEFAULT " + SQLDefault(f));
  }
  return sql +
         "      created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
         "      updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
         "    )";
}

void CopyVideoFields(const ChannelConfigDB& from, ChannelConfigDB& to) {
  for (const ChannelField& f : kChannelFields) {
    if (f.addedLater) std::visit([&](auto m) { to.*m = from.*m; }, f.member);
  }
}

// Callers hold mu_. The id is the same on both sides.
void DB::logChannelChanges(const ChannelConfigDB& o, const ChannelConfigDB& n, const std::string& changedBy) {
  for (const ChannelField& f : kChannelFields) {
    if (f.member == ChannelField::Member(&ChannelConfigDB::ID)) continue;
    std::string before = FieldText(f, o), after = FieldText(f, n);
    if (before != after) logSettingChange("channels", n.ID, f.column, before, after, changedBy);
  }
}

Result<std::optional<ChannelConfigDB>> DB::getChannel(const std::string& id) {
  Stmt read(stmts_, channelSelectByID());
  read.bind(1, id);
  if (read.step()) return std::optional<ChannelConfigDB>(readChannel(read));
  if (read.error()) return read.error();
  return std::optional<ChannelConfigDB>();
}

Error DB::SaveChannel(const ChannelConfigDB& c) {
  std::unique_lock lock(mu_);
  Result<std::optional<ChannelConfigDB>> old = getChannel(c.ID);
  Stmt write(stmts_, channelUpsert());
  int i = 1;
  for (const ChannelField& f : kChannelFields) {
    std::visit([&](auto m) { write.bind(i++, c.*m); }, f.member);
  }
  if (Error e = write.exec()) {
    base::Logf("Error saving channel {}: {}", base::EscapeForLog(c.ID), e);
    return e;
  }
  if (old.ok() && old->has_value()) {
    logChannelChanges(**old, c, "system");
  } else {
    logSettingChange("channels", c.ID, "config", "null", "created", "system");
  }
  return base::NoError();
}

Result<std::vector<ChannelConfigDB>> DB::GetAllChannels() {
  std::shared_lock lock(mu_);
  Stmt read(stmts_, channelSelectAll());
  std::vector<ChannelConfigDB> out;
  while (read.step()) out.push_back(readChannel(read));
  if (read.error()) return read.error();
  return out;
}

Error DB::DeleteChannel(const std::string& id) {
  std::unique_lock lock(mu_);
  // Only the channels row goes. The schema's ON DELETE CASCADE has no effect while SQLite's
  // foreign key enforcement is off, as the schema test expects, so recordings and schedules
  // remain.
  Stmt del(stmts_, "DELETE FROM channels WHERE id = ?");
  del.bind(1, id);
  return del.exec();
}

// ---- recordings ----

Error DB::CreateRecording(RecordingDB& r) {
  // The lock has to cover both the insert and the rowid read: the last insert rowid belongs to the
  // connection, and another insert in between would hand r the wrong ID.
  std::unique_lock lock(mu_);
  // Columns not listed take their table defaults, so r's SMBUploaded and CreatedAt are not stored.
  Stmt ins(stmts_,
           "INSERT INTO recordings (channel_id, filename, file_path, size, duration, sample_rate, channels, "
           "format, status, smb_folder) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ins.bind(1, r.ChannelID)
      .bind(2, r.Filename)
      .bind(3, r.FilePath)
      .bind(4, r.Size)
      .bind(5, r.Duration)
      .bind(6, r.SampleRate)
      .bind(7, r.Channels)
      .bind(8, r.Format)
      .bind(9, r.Status)
      .bind(10, r.SMBFolder);
  if (Error e = ins.exec()) return e;
  r.ID = sqlite3_last_insert_rowid(conn_);
  return base::NoError();
}

Error DB::UpdateRecordingStatus(int64_t id, const std::string& status) {
  std::unique_lock lock(mu_);
  // An id that matches no row changes nothing, and SQLite does not treat that as an error.
  Stmt up(stmts_, "UPDATE recordings SET status = ?, completed_at = CURRENT_TIMESTAMP WHERE id = ?");
  up.bind(1, status).bind(2, id);
  return up.exec();
}

Error DB::UpdateRecordingStats(int64_t id, int64_t size, int duration) {
  std::unique_lock lock(mu_);
  Stmt up(stmts_, "UPDATE recordings SET size = ?, duration = ? WHERE id = ?");
  up.bind(1, size).bind(2, duration).bind(3, id);
  return up.exec();
}

Error DB::UpdateRecordingSMBStatus(int64_t id, bool uploaded, const std::string& errorText) {
  std::unique_lock lock(mu_);
  // Success stamps the time and clears the old error text. Failure stores the text and leaves
  // smb_uploaded_at untouched, so an earlier time may still stand there.
  if (uploaded) {
    Stmt up(stmts_,
            "UPDATE recordings SET smb_uploaded = 1, smb_uploaded_at = CURRENT_TIMESTAMP, smb_error = NULL "
            "WHERE id = ?");
    up.bind(1, id);
    return up.exec();
  }
  Stmt up(stmts_, "UPDATE recordings SET smb_uploaded = 0, smb_error = ? WHERE id = ?");
  up.bind(1, errorText).bind(2, id);
  return up.exec();
}

Result<std::vector<RecordingDB>> DB::GetRecordingsByChannel(const std::string& channelID, int limit) {
  std::shared_lock lock(mu_);
  Stmt read(stmts_, fmt::format("SELECT {} FROM recordings WHERE channel_id = ? ORDER BY created_at DESC LIMIT ?",
                                kRecordingColumns));
  read.bind(1, channelID).bind(2, limit);
  std::vector<RecordingDB> out;
  while (read.step()) out.push_back(readRecording(read));
  if (read.error()) return read.error();
  return out;
}

Result<std::vector<RecordingDB>> DB::GetRecordingsByStatus(const std::string& status) {
  std::shared_lock lock(mu_);
  Stmt read(stmts_, fmt::format("SELECT {} FROM recordings WHERE status = ? ORDER BY id", kRecordingColumns));
  read.bind(1, status);
  std::vector<RecordingDB> out;
  while (read.step()) out.push_back(readRecording(read));
  if (read.error()) return read.error();
  return out;
}

Error DB::DeleteRecording(int64_t id) {
  std::unique_lock lock(mu_);
  Stmt del(stmts_, "DELETE FROM recordings WHERE id = ?");
  del.bind(1, id);
  return del.exec();
}

// ---- devices ----

Error DB::SaveDevice(const DeviceDB& d) {
  std::unique_lock lock(mu_);
  Stmt write(stmts_,
             "INSERT OR REPLACE INTO devices (name, card, device, description, channels, working, last_test) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)");
  write.bind(1, d.Name)
      .bind(2, d.Card)
      .bind(3, d.Device)
      .bind(4, d.Description)
      .bind(5, d.Channels)
      .bind(6, d.Working)
      .bind(7, base::FormatStoreTime(d.LastTest));
  return write.exec();
}

// ---- schedules ----

Error DB::SaveSchedule(const ScheduleConfig& s) {
  // Exclusive from the lookup on: channel_schedules has no unique constraint on channel_id, so two
  // saves that both found nothing would both insert. INSERT OR REPLACE would not detect the
  // existing row for the same reason.
  std::unique_lock lock(mu_);
  Error err;
  {
    Stmt look(stmts_, "SELECT id FROM channel_schedules WHERE channel_id = ? LIMIT 1");
    look.bind(1, s.ChannelID);
    const bool exists = look.step();
    // A failed lookup also makes exists false, so the error must stop the insert, which could
    // otherwise add a second row for the channel.
    err = look.error();
    if (!err && !exists) {
      Stmt ins(stmts_,
               "INSERT INTO channel_schedules (channel_id, enabled, start_date, start_time, end_date, end_time, "
               "repeat_daily, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
      ins.bind(1, s.ChannelID)
          .bind(2, s.Enabled)
          .bind(3, s.StartDate)
          .bind(4, s.StartTime)
          .bind(5, s.EndDate)
          .bind(6, s.EndTime)
          .bind(7, s.RepeatDaily);
      err = ins.exec();
    } else if (!err) {
      // Matches by channel rather than by s.ID, and leaves created_at as first stored.
      Stmt up(stmts_,
              "UPDATE channel_schedules SET enabled = ?, start_date = ?, start_time = ?, end_date = ?, "
              "end_time = ?, repeat_daily = ?, updated_at = CURRENT_TIMESTAMP WHERE channel_id = ?");
      up.bind(1, s.Enabled)
          .bind(2, s.StartDate)
          .bind(3, s.StartTime)
          .bind(4, s.EndDate)
          .bind(5, s.EndTime)
          .bind(6, s.RepeatDaily)
          .bind(7, s.ChannelID);
      err = up.exec();
    }
  }
  if (err) {
    base::Logf("Error saving schedule for channel {}: {}", base::EscapeForLog(s.ChannelID), err);
    return err;
  }
  logSettingChange("channel_schedules", s.ChannelID, "schedule", "", base::ToCompact(ToJson(s)), "system");
  return base::NoError();
}

// The keys are the column names of channel_schedules, not the member names, so renaming a member
// need not change the JSON.
base::Json ToJson(const ScheduleConfig& s) {
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["channel_id"] = s.ChannelID;
  j["enabled"] = s.Enabled;
  j["start_date"] = s.StartDate;
  j["start_time"] = s.StartTime;
  j["end_date"] = s.EndDate;
  j["end_time"] = s.EndTime;
  j["repeat_daily"] = s.RepeatDaily;
  return j;
}

Result<std::optional<ScheduleConfig>> DB::GetSchedule(const std::string& channelID) {
  std::shared_lock lock(mu_);
  // Should a channel have several rows, the lowest id wins on each read, so the answer is stable.
  Stmt read(stmts_,
            "SELECT id, channel_id, enabled, start_date, start_time, end_date, end_time, repeat_daily "
            "FROM channel_schedules WHERE channel_id = ? ORDER BY id LIMIT 1");
  read.bind(1, channelID);
  if (read.step()) {
    ScheduleConfig s;
    s.ID = read.int64(0);
    s.ChannelID = read.text(1);
    // Only exactly 1 counts as on; NULL, 0 or 2 read as off, unlike the != 0 test in readChannel.
    s.Enabled = !read.isNull(2) && read.int64(2) == 1;
    s.StartDate = read.text(3);
    s.StartTime = read.text(4);
    s.EndDate = read.text(5);
    s.EndTime = read.text(6);
    s.RepeatDaily = !read.isNull(7) && read.int64(7) == 1;
    return std::optional<ScheduleConfig>(std::move(s));
  }
  if (read.error()) return read.error();
  return std::optional<ScheduleConfig>();
}

Error DB::DeleteSchedule(const std::string& channelID) {
  std::unique_lock lock(mu_);
  Stmt del(stmts_, "DELETE FROM channel_schedules WHERE channel_id = ?");
  del.bind(1, channelID);
  return del.exec();
}

// ---- users ----

Error DB::SaveUser(const UserDB& u) {
  std::unique_lock lock(mu_);
  Stmt write(stmts_,
             "INSERT OR REPLACE INTO users (username, password_hash, role, created_at, last_login_at, "
             "last_login_ip, failed_attempts, locked_until) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  write.bind(1, u.Username)
      .bind(2, u.PasswordHash)
      .bind(3, u.Role)
      .bind(4, base::FormatStoreTime(u.CreatedAt))
      .bind(5, base::FormatStoreTime(u.LastLoginAt))
      .bind(6, u.LastLoginIP)
      .bind(7, u.FailedAttempts)
      .bind(8, base::FormatStoreTime(u.LockedUntil));
  Error err = write.exec();
  usersVersion_.fetch_add(1, std::memory_order_release);
  return err;
}

Result<std::optional<UserDB>> DB::GetUser(const std::string& username) {
  std::shared_lock lock(mu_);
  // The lookup takes its statements from the lease instead of using stmts_ directly. The lease is
  // declared before the statement so that it outlives it, and the shared lock still keeps this
  // store's writers out while the row is read.
  ReadLease lease(readers_, stmts_);
  Stmt read(lease.stmts(), fmt::format("SELECT {} FROM users WHERE username = ?", kUserColumns));
  read.bind(1, username);
  if (read.step()) return std::optional<UserDB>(readUser(read));
  if (read.error()) return read.error();
  return std::optional<UserDB>();
}

Result<std::vector<UserDB>> DB::GetAllUsers() {
  std::shared_lock lock(mu_);
  Stmt read(stmts_, fmt::format("SELECT {} FROM users ORDER BY created_at ASC", kUserColumns));
  std::vector<UserDB> out;
  while (read.step()) out.push_back(readUser(read));
  // As in GetAllChannels, a failed step must not pass for the end of the list.
  if (read.error()) return read.error();
  return out;
}

Error DB::DeleteUser(const std::string& username) {
  std::unique_lock lock(mu_);
  Stmt del(stmts_, "DELETE FROM users WHERE username = ?");
  del.bind(1, username);
  Error err = del.exec();
  usersVersion_.fetch_add(1, std::memory_order_release);
  return err;
}

}  // namespace sonarch::database
