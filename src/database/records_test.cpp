/*
 * Exercises the channel, recording, schedule, device and user records of the store against SQLite
 * tables, through the StoreTest fixture that gtest builds anew for each test. A test calls open()
 * first, writes through db_, then checks both what the getters return and what raw SQL finds in
 * the tables. The exec() helper sets up states that are awkward to reach through the API, such as
 * fixed timestamps, NULL columns or dropped tables. History rows are compared as text joined by
 * "|": table, record, field, old value, new value, author.
 */
#include "database/test_util.h"

namespace sonarch::database::testing {
namespace {

using Records = StoreTest;

// Gives fixed values to nearly all fields, so a test can change one and know exactly which history
// row must follow. The fields left out here, such as VideoAudioOffset, keep their defaults until a
// test sets them.
ChannelConfigDB channel(const std::string& id) {
  ChannelConfigDB c;
  c.ID = id;
  c.Name = "Channel " + id;
  c.Device = "default";
  c.Duration = 600;
  c.SampleRate = 16000;
  c.Channels = 2;
  c.Format = "low";
  c.AutoRestart = true;
  c.ChannelType = "audio";
  c.VideoResolution = "1280x720";
  c.VideoFramerate = 30;
  c.VideoBitrate = 2000;
  c.VideoCodec = "libx264";
  return c;
}

// Leaves the ID, size, duration and upload results unset: CreateRecording has to supply the ID and
// the update calls the rest. The path joins both arguments, so ("d", "f.wav") gives
// recordings/d/f.wav.
RecordingDB recording(const std::string& channelID, const std::string& name) {
  RecordingDB r;
  r.ChannelID = channelID;
  r.Filename = name;
  r.FilePath = "recordings/" + channelID + "/" + name;
  r.SampleRate = 16000;
  r.Channels = 2;
  r.Format = "low";
  r.Status = "recording";
  r.SMBFolder = "folder";
  return r;
}

TEST_F(Records, SaveChannelTwiceWritesOneCreatedRowAndRenewsCreatedAt) {
  open();
  ASSERT_TRUE(db_->SaveChannel(channel("a")).ok());
  ASSERT_TRUE(db_->SaveChannel(channel("b")).ok());
  EXPECT_EQ(history(), (std::vector<std::string>{"channels|a|config|null|created|system",
                                                 "channels|b|config|null|created|system"}));
  // Ages both rows to one old time, so the renewed created_at of "a" is later than that of "b"
  // however fast the test runs. Without this the order checked below could hang on the resolution
  // of the clock.
  exec("UPDATE channels SET created_at = '2000-01-01 00:00:00'");
  ChannelConfigDB a = channel("a");
  // The save is expected to leave these two fields out: they read back empty below and, unlike the
  // fields in the next test, add no history row.
  a.VideoRTSPUrl = "rtsp://cam/stream";
  a.VideoDeviceType = "rtsp";
  ASSERT_TRUE(db_->SaveChannel(a).ok());
  EXPECT_EQ(history().size(), 2u);  // identical values: no row
  auto all = db_->GetAllChannels();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, "b");  // "a" was saved again, so it comes last
  EXPECT_EQ((*all)[1].ID, "a");
  EXPECT_EQ((*all)[1].VideoRTSPUrl, "");
  EXPECT_EQ((*all)[1].VideoDeviceType, "");
  EXPECT_EQ((*all)[1].Name, "Channel a");
  EXPECT_TRUE((*all)[1].AutoRestart);
  EXPECT_EQ((*all)[1].Duration, 600);
}

TEST_F(Records, ChangedChannelFieldsWriteOneRowEach) {
  open();
  ASSERT_TRUE(db_->SaveChannel(channel("c")).ok());
  // Drops the "created" row, so the comparison below sees only what the next save writes.
  exec("DELETE FROM settings_history");
  ChannelConfigDB c = channel("c");
  c.Device = "hw:0,0";
  ASSERT_TRUE(db_->SaveChannel(c).ok());
  EXPECT_EQ(history(), (std::vector<std::string>{"channels|c|device|default|hw:0,0|system"}));

  exec("DELETE FROM settings_history");
  // The struct still holds the Device of the last save, so just these four fields differ from the
  // stored row. Starting again from channel("c") would add a fifth row for the device going back
  // to "default".
  c.Duration = 300;
  c.AutoRestart = false;
  c.ChannelType = "video";
  c.VideoAudioOffset = -150;
  ASSERT_TRUE(db_->SaveChannel(c).ok());
  // Booleans are recorded as true or false and numbers in decimal. The old offset is 0 because
  // channel() never sets it.
  EXPECT_EQ(history(), (std::vector<std::string>{
                           "channels|c|duration|600|300|system",
                           "channels|c|auto_restart|true|false|system",
                           "channels|c|channel_type|audio|video|system",
                           "channels|c|video_audio_offset|0|-150|system",
                       }));
}

// Recordings and schedules refer to a channel by its ID and must outlive it: neither deleting nor
// replacing the channel row may take them along.
TEST_F(Records, MissingChannelAndDeleteKeepsRecordings) {
  open();
  ASSERT_TRUE(db_->SaveChannel(channel("d")).ok());
  RecordingDB r = recording("d", "f.wav");
  ASSERT_TRUE(db_->CreateRecording(r).ok());
  ScheduleConfig s;
  s.ChannelID = "d";
  ASSERT_TRUE(db_->SaveSchedule(s).ok());
  ASSERT_TRUE(db_->DeleteChannel("d").ok());
  // Deleting an ID that has no row succeeds, so a caller needn't look for the channel first.
  ASSERT_TRUE(db_->DeleteChannel("never-was").ok());
  EXPECT_TRUE(db_->GetAllChannels()->empty());
  auto recs = db_->GetRecordingsByChannel("d", 1000);
  ASSERT_TRUE(recs.ok());
  EXPECT_EQ(recs->size(), 1u);
  EXPECT_TRUE(db_->GetSchedule("d")->has_value());
  // Replacing a channel row leaves them too.
  ASSERT_TRUE(db_->SaveChannel(channel("d")).ok());
  // The save before this one inserts "d" anew, since it was deleted above. Only this second save
  // meets an existing row and so tests the replacement.
  ASSERT_TRUE(db_->SaveChannel(channel("d")).ok());
  EXPECT_EQ(db_->GetRecordingsByChannel("d", 1000)->size(), 1u);
}

// Takes one recording through creation, stats, completion, upload success and failure, and
// deletion. A second one on the same channel and a third on another show that the calls pick out
// the right rows.
TEST_F(Records, RecordingLifecycle) {
  open();
  RecordingDB first = recording("ch", "1.wav");
  // A leftover ID in the struct must be ignored on insert and overwritten with the one the
  // database assigns.
  first.ID = 77;
  ASSERT_TRUE(db_->CreateRecording(first).ok());
  EXPECT_GT(first.ID, 0);
  EXPECT_NE(first.ID, 77);
  RecordingDB second = recording("ch", "2.wav");
  ASSERT_TRUE(db_->CreateRecording(second).ok());
  EXPECT_GT(second.ID, first.ID);
  RecordingDB other = recording("other", "3.wav");
  ASSERT_TRUE(db_->CreateRecording(other).ok());
  // Puts the two rows five seconds apart, because the getters sort by created_at and rows made in
  // quick succession could tie. The third row keeps its real time, which is later than both.
  exec("UPDATE recordings SET created_at = '2024-01-01 10:00:00' WHERE id = " + std::to_string(first.ID));
  exec("UPDATE recordings SET created_at = '2024-01-01 10:00:05' WHERE id = " + std::to_string(second.ID));

  // The limit applies after sorting newest first, so a limit of 1 gives the second recording.
  auto newest = db_->GetRecordingsByChannel("ch", 1);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().ID, second.ID);
  EXPECT_EQ(newest->front().Status, "recording");
  EXPECT_FALSE(newest->front().CompletedAt.has_value());
  EXPECT_FALSE(newest->front().SMBUploadedAt.has_value());
  EXPECT_EQ(newest->front().SMBError, "");
  EXPECT_EQ(newest->front().SMBFolder, "folder");
  ASSERT_TRUE(newest->front().CreatedAt.has_value());
  EXPECT_EQ(base::FormatSQLiteUTC(*newest->front().CreatedAt), "2024-01-01 10:00:05");

  // 5 << 32 is 21474836480, beyond 32 bits. A size cut to a 32-bit int anywhere on the way would
  // read back as 0.
  ASSERT_TRUE(db_->UpdateRecordingStats(first.ID, int64_t{5} << 32, 600).ok());
  ASSERT_TRUE(db_->UpdateRecordingStatus(first.ID, "completed").ok());
  ASSERT_TRUE(db_->UpdateRecordingSMBStatus(first.ID, true, "ignored").ok());
  // Pins the upload time to a known value, so the failed update that follows can be seen to leave
  // it alone: the flag goes back to false and the error is stored, but 11:00:00 stays.
  exec("UPDATE recordings SET smb_uploaded_at = '2024-01-01 11:00:00'");
  ASSERT_TRUE(db_->UpdateRecordingSMBStatus(first.ID, false, "connection refused").ok());
  ASSERT_TRUE(db_->UpdateRecordingStatus(999999, "completed").ok());  // no row: no error

  auto both = db_->GetRecordingsByChannel("ch", 1000);
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  // Newest first, so index 1 is the older recording, the one updated above.
  const RecordingDB& r = (*both)[1];
  EXPECT_EQ(r.ID, first.ID);
  EXPECT_EQ(r.Size, int64_t{5} << 32);
  EXPECT_EQ(r.Duration, 600);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_TRUE(r.CompletedAt.has_value());
  EXPECT_FALSE(r.SMBUploaded);
  ASSERT_TRUE(r.SMBUploadedAt.has_value());
  EXPECT_EQ(base::FormatSQLiteUTC(*r.SMBUploadedAt), "2024-01-01 11:00:00");
  EXPECT_EQ(r.SMBError, "connection refused");

  // The rows still being written, across channels, oldest first.
  auto live = db_->GetRecordingsByStatus("recording");
  ASSERT_TRUE(live.ok());
  // The completed recording has dropped out. The one from 10:00:05 in 2024 sorts ahead of the one
  // that kept its real time.
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].ID, second.ID);
  EXPECT_EQ((*live)[1].ID, other.ID);
  EXPECT_EQ(db_->GetRecordingsByStatus("completed")->size(), 1u);

  ASSERT_TRUE(db_->UpdateRecordingSMBStatus(first.ID, true, "").ok());
  // A success must clear the earlier error to NULL, not to an empty string. COALESCE makes that
  // visible, since joining a NULL with || would turn the whole result into NULL.
  EXPECT_EQ(one("SELECT smb_uploaded || '|' || COALESCE(smb_error, 'NULL') FROM recordings WHERE id = " +
                std::to_string(first.ID)),
            "1|NULL");

  ASSERT_TRUE(db_->DeleteRecording(first.ID).ok());
  EXPECT_EQ(db_->GetRecordingsByChannel("ch", 1000)->size(), 1u);
  EXPECT_EQ(db_->GetRecordingsByChannel("other", 1000)->size(), 1u);
}

// The channel ID decides which row a save hits: the second save changes the one row in place,
// while the history gains a row for each save.
TEST_F(Records, SaveScheduleTwiceUpdatesInPlace) {
  open();
  ScheduleConfig s;
  s.ChannelID = "ch1";
  s.Enabled = true;
  s.StartDate = "2024-03-05";
  s.StartTime = "08:00";
  s.EndDate = "2024-03-05";
  s.EndTime = "<18:30>";
  ASSERT_TRUE(db_->SaveSchedule(s).ok());
  // Shows up in the history JSON, which carries the ID of the struct passed in: 0 for the first
  // save, 1 for this one.
  s.ID = 1;
  s.Enabled = false;
  s.RepeatDaily = true;
  s.EndTime = "19:00";
  ASSERT_TRUE(db_->SaveSchedule(s).ok());

  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_schedules"), 1);
  // The old value stays empty for a schedule, even on an update, and the new value is the whole
  // schedule as JSON rather than one row per field.
  EXPECT_EQ(history(),
            (std::vector<std::string>{
                "channel_schedules|ch1|schedule||{\"id\":0,\"channel_id\":\"ch1\",\"enabled\":true,\"start_date\":"
                "\"2024-03-05\",\"start_time\":\"08:00\",\"end_date\":\"2024-03-05\",\"end_time\":"
                "\"\\u003c18:30\\u003e\",\"repeat_daily\":false}|system",
                "channel_schedules|ch1|schedule||{\"id\":1,\"channel_id\":\"ch1\",\"enabled\":false,\"start_date\":"
                "\"2024-03-05\",\"start_time\":\"08:00\",\"end_date\":\"2024-03-05\",\"end_time\":\"19:00\","
                "\"repeat_daily\":true}|system",
            }));
  auto got = db_->GetSchedule("ch1");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  // The first * unwraps the Result, the second the optional inside it. The reference points into
  // got, which is assigned again below, so it can't be used after that.
  const ScheduleConfig& g = **got;
  EXPECT_GT(g.ID, 0);
  EXPECT_EQ(g.ChannelID, "ch1");
  EXPECT_FALSE(g.Enabled);
  EXPECT_TRUE(g.RepeatDaily);
  EXPECT_EQ(g.StartDate, "2024-03-05");
  EXPECT_EQ(g.StartTime, "08:00");
  EXPECT_EQ(g.EndTime, "19:00");

  ASSERT_TRUE(db_->DeleteSchedule("ch1").ok());
  got = db_->GetSchedule("ch1");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(Records, ScheduleNullTextsReadEmpty) {
  open();
  // The columns not named here stay NULL, and they have to read back as empty strings.
  exec("INSERT INTO channel_schedules (channel_id, enabled) VALUES ('n', 2)");
  auto got = db_->GetSchedule("n");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_FALSE((*got)->Enabled);  // only 1 counts as enabled
  EXPECT_EQ((*got)->StartDate, "");
  EXPECT_EQ((*got)->EndTime, "");
}

TEST_F(Records, SaveDeviceReplacesByName) {
  open();
  // The values are positional, in the order of the columns queried below, with the time of the
  // last test at the end.
  DeviceDB d{"hw:0,0", "0", "0", "USB Audio", 2, true, base::Now()};
  ASSERT_TRUE(db_->SaveDevice(d).ok());
  d.Working = false;
  d.Channels = 1;
  ASSERT_TRUE(db_->SaveDevice(d).ok());
  EXPECT_EQ(rows("SELECT name, card, device, description, channels, working FROM devices"),
            (std::vector<std::string>{"hw:0,0|0|0|USB Audio|1|0"}));
  // Reads the raw text and parses it back, so the stored form is tested as well. Equality means
  // the text keeps all the precision that base::Now() gave.
  const std::string lastTest = one("SELECT last_test FROM devices");
  auto parsed = base::ParseStoreTime(lastTest);
  ASSERT_TRUE(parsed.has_value()) << lastTest;
  EXPECT_EQ(*parsed, d.LastTest);
}

TEST_F(Records, UserRoundTrip) {
  open();
  // Half a second with an offset here and nanoseconds in the next line: both must come back as the
  // same instant, so storing may neither round the fraction nor lose the offset. This one is
  // 11:07:09.5 in UTC.
  const base::Time created = *base::ParseRFC3339("2024-03-05T14:07:09.5+03:00");
  const base::Time login = *base::ParseRFC3339("2024-03-06T08:00:00.123456789Z");
  UserDB admin;
  admin.Username = "admin";
  admin.PasswordHash = "$2b$10$abcdefghijklmnopqrstuuJ0Ylq1oJh1cS3y4VvQpM6G0dZJ4nWy";
  admin.Role = "admin";
  admin.CreatedAt = created;
  UserDB op = admin;
  op.Username = "op";
  op.Role = "user";
  op.CreatedAt = created + std::chrono::seconds(1);
  op.LastLoginAt = login;
  op.LastLoginIP = "192.168.1.20";
  op.FailedAttempts = 3;
  op.LockedUntil = login + std::chrono::minutes(15);
  // Saved first although created a second later, so the order by created_at in GetAllUsers can be
  // told apart from the order of insertion.
  ASSERT_TRUE(db_->SaveUser(op).ok());
  ASSERT_TRUE(db_->SaveUser(admin).ok());

  // Unset times are written as the zero instant.
  EXPECT_EQ(one("SELECT last_login_at || '|' || locked_until FROM users WHERE username = 'admin'"),
            "0001-01-01 00:00:00+00:00|0001-01-01 00:00:00+00:00");

  auto a = db_->GetUser("admin");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->PasswordHash, admin.PasswordHash);
  EXPECT_EQ((*a)->Role, "admin");
  EXPECT_EQ((*a)->CreatedAt, created);
  // The zero instant written above reads back as unset, so callers just test has_value() and
  // needn't know the stored form.
  EXPECT_FALSE((*a)->LastLoginAt.has_value());
  EXPECT_FALSE((*a)->LockedUntil.has_value());
  EXPECT_EQ((*a)->LastLoginIP, "");
  EXPECT_EQ((*a)->FailedAttempts, 0);

  auto o = db_->GetUser("op");
  ASSERT_TRUE(o.ok() && o->has_value());
  EXPECT_EQ((*o)->LastLoginAt, login);
  EXPECT_EQ((*o)->LockedUntil, *op.LockedUntil);
  EXPECT_EQ((*o)->LastLoginIP, "192.168.1.20");
  EXPECT_EQ((*o)->FailedAttempts, 3);

  auto all = db_->GetAllUsers();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Username, "admin");  // by created_at
  EXPECT_EQ((*all)[1].Username, "op");

  // Rows written by SQLite itself (UTC, no offset) and NULL times read too.
  exec("INSERT INTO users (username, password_hash) VALUES ('legacy', 'h')");
  auto l = db_->GetUser("legacy");
  ASSERT_TRUE(l.ok() && l->has_value());
  EXPECT_TRUE((*l)->CreatedAt.has_value());
  EXPECT_FALSE((*l)->LastLoginAt.has_value());
  // The insert names no role, and such an account must read as a plain user.
  EXPECT_EQ((*l)->Role, "user");

  ASSERT_TRUE(db_->DeleteUser("op").ok());
  auto gone = db_->GetUser("op");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(db_->GetAllUsers()->size(), 2u);
}

TEST_F(Records, ValuesAreBoundNotFormatted) {
  open();
  // Pasted into SQL text, this ID would end the string and drop a table. Bound as a parameter it
  // is plain data: it reads back unchanged, and the final query shows that the recordings table
  // still exists.
  ChannelConfigDB c = channel("x'); DROP TABLE recordings; --");
  c.Name = "O'Brien \"quoted\"";
  ASSERT_TRUE(db_->SaveChannel(c).ok());
  auto all = db_->GetAllChannels();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().ID, c.ID);
  EXPECT_EQ(all->front().Name, c.Name);
  EXPECT_TRUE(db_->GetRecordingsByChannel(c.ID, 10).ok());
}

TEST_F(Records, FailedWritesReturnTheirErrorAndLog) {
  open();
  // With both tables gone the two saves have to fail, while settings_history remains to show that
  // a failed save leaves no history row.
  exec("DROP TABLE channel_schedules; DROP TABLE channels");
  LogCapture log;
  Error e = db_->SaveChannel(channel("z"));
  // An Error converts to true when it holds a failure, the reverse of ok().
  ASSERT_TRUE(e);
  EXPECT_EQ(log.count("Error saving channel z: " + e.message()), 1);
  ScheduleConfig s;
  s.ChannelID = "z";
  Error se = db_->SaveSchedule(s);
  ASSERT_TRUE(se);
  EXPECT_EQ(log.count("Error saving schedule for channel z: " + se.message()), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings_history"), 0);
  EXPECT_FALSE(db_->GetAllChannels().ok());
  EXPECT_FALSE(db_->GetSchedule("z").ok());
}

}  // namespace
}  // namespace sonarch::database::testing
