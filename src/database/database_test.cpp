#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "database/test_util.h"

namespace sonarch::database::testing {
namespace {

using Schema = StoreTest;

// On failure it returns 07777, which matches none of the modes expected below, so a missing file
// fails the check.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// The channels table as a new store creates it, column for column and default for default (an
// existing file keeps the text it was created with, so a new store must write the same).
TEST_F(Schema, ChannelsTableTextIsTheFixedOne) {
  open();
  EXPECT_EQ(one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'channels'"),
            "CREATE TABLE channels (\n"
            "      id TEXT PRIMARY KEY,\n"
            "      name TEXT NOT NULL,\n"
            "      device TEXT NOT NULL,\n"
            "      duration INTEGER DEFAULT 60,\n"
            "      sample_rate INTEGER DEFAULT 16000,\n"
            "      channels INTEGER DEFAULT 2,\n"
            "      format TEXT DEFAULT 'low',\n"
            "      auto_restart INTEGER DEFAULT 0,\n"
            "      smb_folder TEXT DEFAULT '',\n"
            "      channel_type TEXT DEFAULT 'audio',\n"
            "      video_device TEXT DEFAULT '',\n"
            "      video_resolution TEXT DEFAULT '1280x720',\n"
            "      video_framerate INTEGER DEFAULT 30,\n"
            "      video_bitrate INTEGER DEFAULT 2000,\n"
            "      video_codec TEXT DEFAULT 'libx264',\n"
            "      video_audio_offset INTEGER DEFAULT 0,\n"
            "      created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
            "      updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
            "    )");
}

TEST_F(Schema, NewStoreHasNineTablesThreeIndexesAndLogsSuccess) {
  dir_ = root_ + "/deep/er/data";  // parents are created too
  LogCapture log;
  open();
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY rowid"),
            (std::vector<std::string>{"channels", "recordings", "devices", "settings", "smb_queue", "settings_history",
                                      "channel_schedules", "users", "video_recordings"}));
  EXPECT_EQ(rows("SELECT name || ':' || tbl_name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%' "
                 "ORDER BY rowid"),
            (std::vector<std::string>{"idx_recordings_channel_id:recordings", "idx_recordings_status:recordings",
                                      "idx_recordings_created_at:recordings"}));
  EXPECT_EQ(log.count("Database initialized successfully"), 1);
  EXPECT_EQ(log.countContaining("Added column"), 0);
  EXPECT_EQ(modeOf(dir_) & 0777, 0755u);
  // Foreign keys are declared only.
  EXPECT_EQ(one("PRAGMA foreign_keys"), "0");
}

TEST_F(Schema, OldChannelsTableGainsVideoColumnsOnce) {
  // The old layout must exist before open(), because CREATE TABLE IF NOT EXISTS then skips it and
  // the migration has to fill the gap.
  exec(
      "CREATE TABLE channels (id TEXT PRIMARY KEY, name TEXT NOT NULL, device TEXT NOT NULL, duration INTEGER "
      "DEFAULT 60, sample_rate INTEGER DEFAULT 16000, channels INTEGER DEFAULT 2, format TEXT DEFAULT 'low', "
      "auto_restart INTEGER DEFAULT 0, smb_folder TEXT DEFAULT '', created_at DATETIME DEFAULT "
      "CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
      "INSERT INTO channels (id, name, device, duration, auto_restart) VALUES ('old1', 'Old', 'hw:1,0', 300, 1);");
  {
    LogCapture log;
    open();
    for (const char* col : {"channel_type", "video_device", "video_resolution", "video_framerate", "video_bitrate",
                            "video_codec", "video_audio_offset"}) {
      EXPECT_EQ(log.count(std::string("Added column ") + col + " to channels table"), 1) << col;
    }
    EXPECT_EQ(log.countContaining("Warning"), 0);
  }
  auto all = db_->GetAllChannels();
  ASSERT_TRUE(all.ok()) << all.error().str();
  ASSERT_EQ(all->size(), 1u);
  // The stored fields must survive, and the row that predates the new columns must read with their
  // defaults.
  const ChannelConfigDB& c = all->front();
  EXPECT_EQ(c.ID, "old1");
  EXPECT_EQ(c.Duration, 300);
  EXPECT_TRUE(c.AutoRestart);
  EXPECT_EQ(c.ChannelType, "audio");
  EXPECT_EQ(c.VideoDevice, "");
  EXPECT_EQ(c.VideoResolution, "1280x720");
  EXPECT_EQ(c.VideoFramerate, 30);
  EXPECT_EQ(c.VideoBitrate, 2000);
  EXPECT_EQ(c.VideoCodec, "libx264");
  EXPECT_EQ(c.VideoAudioOffset, 0);
  EXPECT_TRUE(c.CreatedAt.has_value());

  // A second start on the now current table adds nothing and warns about nothing.
  LogCapture again;
  open();
  EXPECT_EQ(again.countContaining("Added column"), 0);
  EXPECT_EQ(again.countContaining("Warning"), 0);
  EXPECT_EQ(again.count("Database initialized successfully"), 1);
}

// The row is inserted after open(), so the migration's UPDATE never saw it; the defaults come from
// the COALESCE terms in kChannelColumns.
TEST_F(Schema, NullVideoColumnsReadAsDefaults) {
  open();
  exec(
      "INSERT INTO channels (id, name, device, channel_type, video_device, video_resolution, video_framerate, "
      "video_bitrate, video_codec, video_audio_offset) VALUES ('n', 'N', 'default', NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL)");
  auto all = db_->GetAllChannels();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  const ChannelConfigDB& c = all->front();
  EXPECT_EQ(c.ChannelType, "audio");
  EXPECT_EQ(c.VideoDevice, "");
  EXPECT_EQ(c.VideoResolution, "1280x720");
  EXPECT_EQ(c.VideoFramerate, 30);
  EXPECT_EQ(c.VideoBitrate, 2000);
  EXPECT_EQ(c.VideoCodec, "libx264");
  EXPECT_EQ(c.VideoAudioOffset, 0);
}

TEST_F(Schema, FileAndJournalAreOwnerOnly) {
  // A 022 mask would leave a file created with SQLite's usual 0644 readable by others, so the 0600
  // must come from the store itself. The old mask is restored right after the open.
  const mode_t oldMask = ::umask(022);
  open();
  ::umask(oldMask);
  EXPECT_EQ(modeOf(dbPath()), 0600u);
  // The rollback journal exists while a write transaction holds changed pages.
  exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('k', 'v');");
  EXPECT_EQ(modeOf(dbPath() + "-journal"), 0600u);
  exec("COMMIT");
}

TEST_F(Schema, ExistingWorldReadableFileIsTightened) {
  std::filesystem::create_directories(dir_);
  { std::ofstream(dbPath()).flush(); }
  // chmod sets a known starting mode whatever the umask. The mode passed with O_CREAT is ignored
  // for an existing file, so only fchmod can produce the 0600 expected below.
  ASSERT_EQ(::chmod(dbPath().c_str(), 0644), 0);
  open();
  EXPECT_EQ(modeOf(dbPath()), 0600u);
}

TEST_F(Schema, DataPathThatIsAPlainFileFailsOpen) {
  { std::ofstream(dir_) << "not a directory"; }
  LogCapture log;
  Result<DB*> r = DB::Open(dir_, "sonarch.db");
  ASSERT_FALSE(r.ok());
  // The MkdirAll error must reach the caller unchanged, and opening must stop before the success
  // line.
  EXPECT_EQ(r.error().message(), "mkdir " + dir_ + ": not a directory");
  EXPECT_EQ(log.count("Database initialized successfully"), 0);
}

TEST_F(Schema, UnopenableFileFailsOpen) {
  // prepareFile fails here before SQLite is involved, because a directory cannot be opened for
  // writing.
  std::filesystem::create_directories(dbPath());  // a directory where the file should be
  Result<DB*> r = DB::Open(dir_, "sonarch.db");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

// Many writers and readers at once: every change keeps its own history row and nothing is lost.
TEST_F(Schema, ConcurrentWritersAndReaders) {
  open();
  // Each thread has its own channel and setting key, so the totals are exact: 6 * 40 = 240 history
  // rows of each kind.
  constexpr int kThreads = 6, kPer = 40;
  // Counts failed writes as well as failed reads.
  std::atomic<int> readErrors{0};
  {
    LogCapture quiet;  // keeps the SetChannelState lines off the terminal's way
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kPer; ++i) {
          const std::string id = "c" + std::to_string(t);
          if (db_->SetChannelState(id, i % 2 == 0)) readErrors++;
          if (db_->SetSetting("k" + std::to_string(t), std::to_string(i))) readErrors++;
          if (!db_->GetAllChannelStates().ok()) readErrors++;
          // Another thread may ask for k0 before thread 0 has written it, so an absent key must
          // not be an error.
          if (!db_->GetSetting("k0").ok()) readErrors++;
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(readErrors.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings_history WHERE field_name = 'state'"), kThreads * kPer);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings_history WHERE table_name = 'settings'"), kThreads * kPer);
  auto states = db_->GetAllChannelStates();
  ASSERT_TRUE(states.ok());
  EXPECT_EQ(states->size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace sonarch::database::testing
