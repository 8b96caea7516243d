#pragma once
// The store: one SQLite file ("data/sonarch.db") holding the settings and every record, guarded by one
// reader-writer lock. Reads take it shared; a write takes it exclusively together with the read of the
// old value and the history rows that belong to the same change. The store's lock is always innermost.

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "database/statement.h"

namespace sonarch::database {

using base::Error;
using base::Result;
using base::Time;

// A channel's settings: the store row, the settings part of a channel and the decoded save body.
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

// One stored channel field. The column name is also the field's key in the channel's JSON form and
// its name in history rows.
struct ChannelField {
  using Member = std::variant<std::string ChannelConfigDB::*, int ChannelConfigDB::*, bool ChannelConfigDB::*>;
  const char* column;
  const char* saveKey;      // the key in a channel save body
  const char* sqlType;      // "TEXT" or "INTEGER"
  const char* constraint;   // "PRIMARY KEY" or "NOT NULL"; nullptr: the column has the default below
  const char* textDefault;  // text fields: the column's default and what an empty saved value becomes
  int intDefault;           // integer and flag fields: likewise (0 for a saved value stays 0)
  bool addedLater;          // the type and camera fields: an older table lacks them (migration, COALESCE on read)
  Member member;
};

// The stored fields in column order. Adding a field to the store means adding it here.
inline constexpr std::array<ChannelField, 16> kChannelFields{{
    {"id", "channel_id", "TEXT", "PRIMARY KEY", "", 0, false, &ChannelConfigDB::ID},
    {"name", "channel_name", "TEXT", "NOT NULL", "", 0, false, &ChannelConfigDB::Name},
    {"device", "device", "TEXT", "NOT NULL", "", 0, false, &ChannelConfigDB::Device},
    {"duration", "duration", "INTEGER", nullptr, "", 60, false, &ChannelConfigDB::Duration},
    {"sample_rate", "sample_rate", "INTEGER", nullptr, "", 16000, false, &ChannelConfigDB::SampleRate},
    {"channels", "channels", "INTEGER", nullptr, "", 2, false, &ChannelConfigDB::Channels},
    {"format", "format", "TEXT", nullptr, "low", 0, false, &ChannelConfigDB::Format},
    {"auto_restart", "auto_restart", "INTEGER", nullptr, "", 0, false, &ChannelConfigDB::AutoRestart},
    {"smb_folder", "smb_folder", "TEXT", nullptr, "", 0, false, &ChannelConfigDB::SMBFolder},
    {"channel_type", "channel_type", "TEXT", nullptr, "audio", 0, true, &ChannelConfigDB::ChannelType},
    {"video_device", "video_device", "TEXT", nullptr, "", 0, true, &ChannelConfigDB::VideoDevice},
    {"video_resolution", "video_resolution", "TEXT", nullptr, "1280x720", 0, true, &ChannelConfigDB::VideoResolution},
    {"video_framerate", "video_framerate", "INTEGER", nullptr, "", 30, true, &ChannelConfigDB::VideoFramerate},
    {"video_bitrate", "video_bitrate", "INTEGER", nullptr, "", 2000, true, &ChannelConfigDB::VideoBitrate},
    {"video_codec", "video_codec", "TEXT", nullptr, "libx264", 0, true, &ChannelConfigDB::VideoCodec},
    {"video_audio_offset", "video_audio_offset", "INTEGER", nullptr, "", 0, true, &ChannelConfigDB::VideoAudioOffset},
}};

// The field's default as an SQL literal ("'low'", "60").
std::string SQLDefault(const ChannelField& f);
// The field's value in a record as a history row shows it ("60", "true", the text).
std::string FieldText(const ChannelField& f, const ChannelConfigDB& c);
// The CREATE statement of the channels table.
std::string ChannelsTableSQL();
// Copies the stored type and camera fields (those an older table lacked).
void CopyVideoFields(const ChannelConfigDB& from, ChannelConfigDB& to);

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
  void logChannelChanges(const ChannelConfigDB& oldRec, const ChannelConfigDB& newRec, const std::string& changedBy);

  sqlite3* conn_ = nullptr;
  StmtCache stmts_;     // the statements of the operations below, reused
  ReaderPool readers_;  // connections of their own for the hot point lookups
  std::atomic<uint64_t> usersVersion_{0};
  std::shared_mutex mu_;
};

// The process-wide store over "data/sonarch.db". The first call opens it; a failure logs
// "Failed to initialize database: <error>" and ends the process with status 1.
DB* GetDB();

}  // namespace sonarch::database
