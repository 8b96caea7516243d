#pragma once
// The store: one SQLite file ("data/sonarch.db") holding the settings and every record, guarded by one
// reader-writer lock. Reads take it shared; a write takes it exclusively together with the read of the
// old value and the history rows that belong to the same change. The store's lock is always innermost.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "database/statement.h"

namespace sonarch::database {

using base::Error;
using base::Result;
using base::Time;

struct ChannelConfigDB {
  std::string ID;
  std::string Name;
  std::string Device;
  int Duration = 0;
  int SampleRate = 0;
  int Channels = 0;
  std::string Format;
  bool AutoRestart = false;
  std::string SMBFolder;
  std::string ChannelType;
  std::string VideoDevice;
  std::string VideoDeviceType;  // never stored
  std::string VideoRTSPUrl;     // never stored
  std::string VideoResolution;
  int VideoFramerate = 0;
  int VideoBitrate = 0;
  std::string VideoCodec;
  int VideoAudioOffset = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
};

struct RecordingDB {
  int64_t ID = 0;
  std::string ChannelID;
  std::string Filename;
  std::string FilePath;
  int64_t Size = 0;
  int Duration = 0;
  int SampleRate = 0;
  int Channels = 0;
  std::string Format;
  std::string Status;
  std::string SMBFolder;
  bool SMBUploaded = false;
  std::optional<Time> SMBUploadedAt;
  std::string SMBError;
  std::optional<Time> CreatedAt;
  std::optional<Time> CompletedAt;
};

struct ScheduleConfig {
  int64_t ID = 0;
  std::string ChannelID;
  bool Enabled = false;
  std::string StartDate;  // YYYY-MM-DD
  std::string StartTime;  // HH:MM
  std::string EndDate;
  std::string EndTime;
  bool RepeatDaily = false;
};

// The schedule as a JSON object with its fields in order (the reply form and the history form).
base::Json ToJson(const ScheduleConfig& s);

struct UserDB {
  std::string Username;
  std::string PasswordHash;
  std::string Role;
  std::optional<Time> CreatedAt;
  std::optional<Time> LastLoginAt;  // unset: never logged in
  std::string LastLoginIP;
  int FailedAttempts = 0;
  std::optional<Time> LockedUntil;  // unset: not locked
};

struct DeviceDB {
  std::string Name;
  std::string Card;
  std::string Device;
  std::string Description;
  int Channels = 0;
  bool Working = false;
  Time LastTest;
};

// The five settings whose values never appear in history rows or replies.
bool IsSecretSetting(std::string_view key);

// The 35 defaults in table order. "ftp_password" has an empty value here: its default is the
// installation's (SONARCH_FTP_PASSWORD, else a random password), computed only when it is needed.
struct DefaultSetting {
  std::string key;
  std::string value;
};
const std::vector<DefaultSetting>& DefaultSettings();
std::string InstallationFTPPassword();

class DB {
 public:
  // Opens (creating) the store at `path`, creating its directory; used by GetDB and by tests.
  static Result<DB*> Open(const std::string& dir, const std::string& file);
  ~DB();  // closes the connection (the process-wide store is never destroyed)

  // Settings.
  Error SetSetting(const std::string& key, const std::string& value);
  Result<std::string> GetSetting(const std::string& key);
  Result<std::map<std::string, std::string>> GetAllSettings();
  Error InitDefaultSettings();
  Error SetChannelState(const std::string& channelID, bool recording);
  Result<bool> GetChannelState(const std::string& channelID);
  Result<std::map<std::string, bool>> GetAllChannelStates();

  // Channels.
  Error SaveChannel(const ChannelConfigDB& record);
  Result<std::vector<ChannelConfigDB>> GetAllChannels();
  Error DeleteChannel(const std::string& id);

  // Recordings. CreateRecording sets record.ID on success.
  Error CreateRecording(RecordingDB& record);
  Error UpdateRecordingStatus(int64_t id, const std::string& status);
  Error UpdateRecordingStats(int64_t id, int64_t size, int duration);
  Error UpdateRecordingSMBStatus(int64_t id, bool uploaded, const std::string& errorText);
  Result<std::vector<RecordingDB>> GetRecordingsByChannel(const std::string& channelID, int limit);
  // Every row with the given status, oldest first (start-up looks for files a crash left open).
  Result<std::vector<RecordingDB>> GetRecordingsByStatus(const std::string& status);
  Error DeleteRecording(int64_t id);

  // Devices.
  Error SaveDevice(const DeviceDB& device);

  // Schedules.
  Error SaveSchedule(const ScheduleConfig& schedule);
  Result<std::optional<ScheduleConfig>> GetSchedule(const std::string& channelID);
  Error DeleteSchedule(const std::string& channelID);

  // Users.
  Error SaveUser(const UserDB& user);
  Result<std::optional<UserDB>> GetUser(const std::string& username);
  Result<std::vector<UserDB>> GetAllUsers();
  Error DeleteUser(const std::string& username);
  // Counts the account writes made through this store, so a copy of the accounts kept in memory knows
  // when to read them again.
  uint64_t UsersVersion() const { return usersVersion_.load(std::memory_order_acquire); }

  // The raw handle, for tests that inspect the file.
  sqlite3* rawHandleForTest() { return conn_; }

 private:
  DB() = default;
  Error initDB(const std::string& dir, const std::string& file);
  Error createTables();
  void migrateVideoColumns();
  // Callers hold mu_.
  Result<std::optional<ChannelConfigDB>> getChannel(const std::string& id);
  void logSettingChange(const std::string& table, const std::string& recordID, const std::string& field,
                        const std::string& oldValue, const std::string& newValue, const std::string& changedBy);
  void logChannelChanges(const ChannelConfigDB& oldRec, const ChannelConfigDB& newRec,
                         const std::string& changedBy);

  sqlite3* conn_ = nullptr;
  StmtCache stmts_;  // the statements of the operations below, reused
  ReaderPool readers_;  // connections of their own for the hot point lookups
  std::atomic<uint64_t> usersVersion_{0};
  std::shared_mutex mu_;
};

// The process-wide store over "data/sonarch.db". The first call opens it; a failure logs
// "Failed to initialize database: <error>" and ends the process with status 1.
DB* GetDB();

}  // namespace sonarch::database
