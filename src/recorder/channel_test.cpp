// Channels on real arecord: the paced PulseAudio "default" for timed capture, "hw:9,0" for a device
// that fails at once, and the doubles for a program that ignores SIGTERM.

#include "recorder/channel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/fs.h"
#include "base/testing/scoped_timings.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "recorder/recorder.h"
#include "recorder/testing/engine_env.h"
#include "recorder/testing/helpers.h"
#include "recorder/wav.h"

namespace sonarch::recorder {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Holds what the tests share: the hand-off recorder, the output root and the id of the newest
// channel. The shutdown flag, the completion callback and the recordings_dir setting live outside
// the fixture and outlast a test, so SetUp puts them into a known state and TearDown drops the
// callback and the flag again.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetShutdownForTest();
    hand.install();
    dir = WorkDir() + "/rec";
    // An Error converts to true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around
    // such calls mean success throughout these tests. The setting is written here because it
    // outranks the directory passed to StartRecording: a value left by another test would move the
    // files elsewhere.
    EXPECT_FALSE(database::GetDB()->SetSetting("recordings_dir", ""));
  }
  void TearDown() override {
    // A test may install a callback that captures its own locals by reference, as the auto-restart
    // test does; leaving it in place would let a later hand-off reach variables that are gone.
    SetRecordingCompletedCallback(nullptr);
    ResetShutdownForTest();
  }

  // Creates a channel under a fresh id and stores that id in the fixture, so a second call in one
  // test makes Rows(id), DesiredState(id) and channelDir() refer to the newer channel.
  std::shared_ptr<Channel> make(const std::string& device, int duration, bool autoRestart,
                                const std::string& format = "economy") {
    id = NewID("ch");
    // The duration is taken as given here. Tests rely on this for files of 1 or 0 seconds, which
    // UpdateConfig would raise to 5 or ignore.
    auto c = NewChannel(id, "Test " + id, device, duration, 8000, 1, format, autoRestart, dir);
    // Without a folder a stop hands nothing on, so the tests that count hand-offs depend on this
    // line.
    c->SetSMBFolder("folder-" + id);
    return c;
  }
  std::string channelDir() const { return dir + "/" + id; }
  // arecord has opened its file and begun writing (a stop before that leaves no file).
  static bool capturing(const std::shared_ptr<Channel>& c, const std::string& dir) {
    // A plain WAV header takes 44 bytes, so a larger file holds at least one byte of audio. The
    // current name is read anew on every poll because a rotation can change it, and the root is a
    // parameter so that a test can look in a directory other than the fixture's.
    return Eventually([&] {
      const std::string f = c->CurrentFile();
      return !f.empty() && FileSize(dir + "/" + c->ID() + "/" + f) > 44;
    });
  }

  HandOffs hand;
  std::string dir;
  std::string id;
};

TEST_F(ChannelTest, NewChannelDefaultsAndJson) {
  auto c = NewChannel("c1", "Канал 1", "default", 60, 8000, 1, "economy", false, "/r");
  const ChannelInfo i = c->Info();
  EXPECT_FALSE(i.IsRecording);
  EXPECT_EQ(i.ChannelType, "audio");
  EXPECT_EQ(i.VideoResolution, "640x480");
  EXPECT_EQ(i.VideoFramerate, 30);
  EXPECT_EQ(i.VideoBitrate, 2000);
  EXPECT_EQ(i.VideoCodec, "libx264");
  EXPECT_EQ(i.VideoAudioOffset, 0);
  EXPECT_EQ(i.SMBFolder, "");
  EXPECT_FALSE(i.ScheduleEnabled);
  EXPECT_EQ(i.OutputDir, "/r");

  std::vector<std::string> keys;
  const base::Json j = c->ToJson();
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as the set, so adding, renaming or
  // moving a JSON field fails here. OutputDir is part of ChannelInfo but is not among the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "name",
                                            "channel_type",
                                            "device",
                                            "is_recording",
                                            "current_file",
                                            "duration",
                                            "sample_rate",
                                            "channels",
                                            "format",
                                            "auto_restart",
                                            "smb_folder",
                                            "created_at",
                                            "video_device",
                                            "video_resolution",
                                            "video_framerate",
                                            "video_bitrate",
                                            "video_codec",
                                            "video_audio_offset",
                                            "schedule_enabled",
                                            "start_date",
                                            "start_time",
                                            "end_date",
                                            "end_time",
                                            "repeat_daily"}));
  EXPECT_EQ(j["name"], "Канал 1");
  EXPECT_EQ(j["is_recording"], false);
}

TEST_F(ChannelTest, UpdateConfigKeepsClampsAndStores) {
  auto c = make("default", 60, true);
  // The rows run in order on one channel, so each expectation includes what earlier rows left
  // behind. Duration is clamped to 5..3600 (3 becomes 5, 4000 becomes 3600), while 0 and -1 keep
  // the current value. Blank name, device and format also keep theirs, but the SMB folder and the
  // auto-restart flag are overwritten every time, even with a blank or false.
  struct Case {
    ChannelConfig cfg;
    int duration;
    std::string name, device, format, smb;
    bool autoRestart;
  } cases[] = {
      {BasicConfig("", "N", "hw:1,0", 3, 16000, 2, "pcm", true, "f"), 5, "N", "hw:1,0", "pcm", "f", true},
      {BasicConfig("", "", "", 4000, 0, 0, "", true, "f"), 3600, "N", "hw:1,0", "pcm", "f", true},
      {BasicConfig("", "", "", 0, -1, -1, "", false, ""), 3600, "N", "hw:1,0", "pcm", "", false},
      {BasicConfig("", "", "", -1, 0, 0, "economy", false, "g"), 3600, "N", "hw:1,0", "economy", "g", false},
      {BasicConfig("", "", "", 100, 0, 0, "", false, "g"), 100, "N", "hw:1,0", "economy", "g", false},
  };
  for (const auto& k : cases) {
    c->UpdateConfig(k.cfg);
    const ChannelInfo i = c->Info();
    EXPECT_EQ(i.Duration, k.duration);
    EXPECT_EQ(i.Name, k.name);
    EXPECT_EQ(i.Device, k.device);
    EXPECT_EQ(i.Format, k.format);
    EXPECT_EQ(i.SMBFolder, k.smb);
    EXPECT_EQ(i.AutoRestart, k.autoRestart);
  }
  // These values come from the first row; the zeros and the -1 in the later rows must not have
  // replaced them.
  EXPECT_EQ(c->Info().SampleRate, 16000);
  EXPECT_EQ(c->Info().Channels, 2);
  auto stored = database::GetDB()->GetAllChannels();
  ASSERT_TRUE(stored.ok());
  bool found = false;
  for (const auto& r : *stored) {
    if (r.ID != id) continue;
    found = true;
    // The stored row must match the last case, 100 seconds and folder "g", which shows that later
    // updates reach the database and not only the object in memory.
    EXPECT_EQ(r.Duration, 100);
    EXPECT_EQ(r.ChannelType, "audio");
    EXPECT_EQ(r.SMBFolder, "g");
  }
  EXPECT_TRUE(found);
  EXPECT_GE(CountLog("Изменение настроек | Канал: " + id + " | настройки канала = сохранены"), 5);
}

TEST_F(ChannelTest, AudioCommandLine) {
  // Pins how arguments are derived: "economy" selects U8 while the other formats listed give
  // S16_LE, and a blank device becomes "default". A rate of 0 drops the -r option entirely, but a
  // channel count of 0 is still passed on as "-c 0".
  struct Case {
    std::string device;
    int rate, channels;
    std::string format;
    std::vector<std::string> want;
  } cases[] = {
      {"default",
       8000,
       1,
       "economy",
       {"arecord", "-D", "default", "-r", "8000", "-c", "1", "-f", "U8", "-t", "wav", "/p.wav"}},
      {"",
       44100,
       2,
       "low",
       {"arecord", "-D", "default", "-r", "44100", "-c", "2", "-f", "S16_LE", "-t", "wav", "/p.wav"}},
      {"hw:0,0", 0, 0, "", {"arecord", "-D", "hw:0,0", "-c", "0", "-f", "S16_LE", "-t", "wav", "/p.wav"}},
      {"plughw:1,0",
       8000,
       1,
       "S16_LE",
       {"arecord", "-D", "plughw:1,0", "-r", "8000", "-c", "1", "-f", "S16_LE", "-t", "wav", "/p.wav"}},
  };
  for (const auto& k : cases) EXPECT_EQ(getAudioCommand(k.device, k.rate, k.channels, k.format, "/p.wav"), k.want);
}

// The stored type as every reader of it takes it: only "video" and "both" name a camera capture; empty,
// unknown or differently cased text records audio, as it always did.
TEST(CaptureKindTest, StoredTypeParsesOnceForEveryReader) {
  struct Case {
    const char* type;
    CaptureKind kind;
    const char* name;
    bool audio, video;
  } cases[] = {
      {"audio", CaptureKind::Audio, "audio", true, false}, {"video", CaptureKind::Video, "video", false, true},
      {"both", CaptureKind::Both, "both", true, true},     {"", CaptureKind::Audio, "audio", true, false},
      {"Video", CaptureKind::Audio, "audio", true, false}, {"mix", CaptureKind::Audio, "audio", true, false},
      {"both ", CaptureKind::Audio, "audio", true, false},
  };
  for (const Case& c : cases) {
    const CaptureKind k = ParseCaptureKind(c.type);
    EXPECT_EQ(k, c.kind) << c.type;
    EXPECT_STREQ(CaptureKindName(k), c.name) << c.type;
    EXPECT_EQ(CapturesAudio(k), c.audio) << c.type;
    EXPECT_EQ(CapturesVideo(k), c.video) << c.type;
  }
  // Mix has a name and captures both kinds, yet the stored text "mix" parses to Audio in the table
  // above, so name and parser do not round-trip for this kind.
  EXPECT_STREQ(CaptureKindName(CaptureKind::Mix), "mix");
  EXPECT_TRUE(CapturesAudio(CaptureKind::Mix) && CapturesVideo(CaptureKind::Mix));
}

TEST_F(ChannelTest, FileNamesNeverOverwrite) {
  const std::string d = WorkDir() + "/names";
  ASSERT_FALSE(base::MkdirAll(d));
  // One fixed time serves all the calls, so the names collide on purpose and only the suffix can
  // tell them apart.
  const base::Time t = base::Now();
  const std::string first = uniqueFileName(d, t, CaptureKind::Audio);
  EXPECT_EQ(first, base::FormatLocal(t, "%Y-%m-%d %H-%M-%S") + ".wav");
  for (CaptureKind k : {CaptureKind::Video, CaptureKind::Both}) {
    EXPECT_EQ(uniqueFileName(d, t, k), base::FormatLocal(t, "%Y-%m-%d_%H-%M-%S") + ".mp4");
  }
  // A name is taken only once its file exists, hence the file created in each pass. The passes
  // yield the plain name, then _1 and _2, which leaves _3 for the call after the loop.
  for (int i = 0; i < 3; ++i) {
    const std::string n = uniqueFileName(d, t, CaptureKind::Audio);
    FILE* f = std::fopen((d + "/" + n).c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  EXPECT_EQ(uniqueFileName(d, t, CaptureKind::Audio), base::FormatLocal(t, "%Y-%m-%d %H-%M-%S") + "_3.wav");
}

TEST_F(ChannelTest, StartRecordStopHandsTheFileOnOnce) {
  auto c = make("default", 3600, false);
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  const ChannelInfo i = c->Info();
  EXPECT_TRUE(i.IsRecording);
  EXPECT_FALSE(i.CurrentFile.empty());
  EXPECT_EQ(DesiredState(id), "true");
  const base::Error again = c->StartRecording(dir, nullptr);
  EXPECT_EQ(again.message(), "recording already in progress");

  auto rows = Rows(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "recording");
  EXPECT_EQ(rows[0].Filename, i.CurrentFile);
  EXPECT_EQ(rows[0].FilePath, channelDir() + "/" + i.CurrentFile);
  EXPECT_EQ(rows[0].SMBFolder, "folder-" + id);
  EXPECT_EQ(rows[0].SampleRate, 8000);

  const std::string path = channelDir() + "/" + i.CurrentFile;
  // Economy format at 8000 Hz and one channel is one byte per sample, so 8000 bytes beyond the
  // 44-byte header make one second.
  ASSERT_TRUE(Eventually([&] { return FileSize(path) > 44 + 8000; })) << "a second of audio";
  // The pid has to be read before the stop, because a stopped channel reports 0.
  const int pid = c->PidForTest();
  c->StopRecording();
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_FALSE(c->IsRecording());
  EXPECT_EQ(c->CurrentFile(), "");
  EXPECT_EQ(DesiredState(id), "false");

  auto calls = hand.get();
  // There is no polling here: the hand-off must already have happened when StopRecording returns.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, i.CurrentFile);
  EXPECT_EQ(calls[0].path, path);
  EXPECT_EQ(calls[0].folder, "folder-" + id);
  auto w = ReadWavInfo(path);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->headerComplete) << "the header holds the real sizes (arecord's, or mended by the stop)";
  EXPECT_EQ(w->sampleRate, 8000);
  EXPECT_EQ(w->bitsPerSample, 8);

  // An outside stop completes the row too, measured before the hand-off.
  rows = Rows(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "completed");
  EXPECT_EQ(rows[0].Size, FileSize(path));
  // The row holds the length measured from the WAV data, rounded to whole seconds, and not the
  // configured 3600.
  EXPECT_EQ(rows[0].Duration, static_cast<int>(std::lround(w->seconds())));
  EXPECT_EQ(CountLog("Process exited with error: exit status 1"), 1) << "arecord ends with 1 after SIGTERM";

  // A stop after the recording was stopped does nothing at all.
  ClearLog();
  c->StopRecording();
  EXPECT_EQ(CountLog("=== STOPPING RECORDING"), 0);
  EXPECT_EQ(hand.get().size(), 1u);
}

// A channel that was never started still runs the stop sequence once and stores the desired state
// "false"; only the second stop is a no-op.
TEST_F(ChannelTest, StopBeforeAnyStartRunsOnceAndHandsNothing) {
  auto c = make("default", 60, false);
  ClearLog();
  c->StopRecording();
  EXPECT_EQ(CountLog("=== STOPPING RECORDING for channel " + id + " ==="), 1);
  EXPECT_EQ(CountLog("❌ SMB отправка НЕ выполнена: fileExists=false, fileSize=0"), 1);
  EXPECT_EQ(DesiredState(id), "false");
  c->StopRecording();
  EXPECT_EQ(CountLog("=== STOPPING RECORDING for channel " + id + " ==="), 1);
  EXPECT_TRUE(hand.get().empty());
}

TEST_F(ChannelTest, FailingDeviceCheckKeepsRowAndEntry) {
  auto c = make("default", 60, false);
  // Stored as true beforehand so that a failed start writing "false" would be noticed below.
  EXPECT_FALSE(database::GetDB()->SetChannelState(id, true));
  auto check = [](const std::string& d) { return std::make_pair(false, std::string("Error: exit status 1")); };
  const base::Error err = c->StartRecording(dir, check);
  EXPECT_EQ(err.message(), "device default not working: Error: exit status 1");
  EXPECT_FALSE(c->IsRecording());
  EXPECT_EQ(DesiredState(id), "true") << "a failed start stores no state";
  auto rows = Rows(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "recording");
  auto logs = logger::GetLogs(20);
  bool entry = false;
  for (const auto& e : logs) entry |= e.Message.find("НАЧАЛО | Канал: " + id) != std::string::npos;
  EXPECT_TRUE(entry);
}

TEST_F(ChannelTest, RecordingsDirSettingWins) {
  const std::string other = WorkDir() + "/elsewhere";
  EXPECT_FALSE(database::GetDB()->SetSetting("recordings_dir", other));
  auto c = make("default", 3600, false);
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  // The name is kept now because the stop clears CurrentFile.
  const std::string file = c->CurrentFile();
  ASSERT_TRUE(capturing(c, other));
  c->StopRecording();
  EXPECT_FALSE(database::GetDB()->SetSetting("recordings_dir", ""));
  EXPECT_GT(FileSize(other + "/" + id + "/" + file), 0);
  // FileSize gives -1 for a missing file, so this proves that nothing was written under the
  // directory passed to StartRecording.
  EXPECT_EQ(FileSize(dir + "/" + id + "/" + file), -1);
}

TEST_F(ChannelTest, EarlyExitGoesIdleAndTheFileEndStillComes) {
  auto c = make("hw:9,0", 1, true);  // arecord fails at once
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  ASSERT_TRUE(Eventually([&] { return !c->IsRecording(); }));
  EXPECT_EQ(DesiredState(id), "false");
  // At the file time the file end runs the stop sequence, completes the row, and tries again.
  ASSERT_TRUE(WaitForLog("Timer triggered for channel " + id + " after 1 seconds"));
  // The second row is the retry: auto-restart goes on from the file end even though the early exit
  // has already set the desired state to "false".
  ASSERT_TRUE(Eventually([&] { return Rows(id).size() >= 2; }));
  auto rows = Rows(id);
  bool completed = false;
  for (const auto& r : rows) completed |= r.Status == "completed";
  EXPECT_TRUE(completed);
  c->StopRecording();
  const size_t n = Rows(id).size();
  std::this_thread::sleep_for(optimization::GetTimings().autoRestartDelay * 3 + 1500ms);
  // One extra row is tolerated, for a retry that was already under way when the stop came.
  EXPECT_LE(Rows(id).size(), n + 1) << "the final stop ends the retries";
  EXPECT_TRUE(hand.get().empty()) << "no file, nothing handed on";
}

TEST_F(ChannelTest, AutoRestartMakesConsecutiveFilesAndKeepsDesiredState) {
  auto c = make("default", 1, true);
  std::vector<std::string> statesAtHandOff;
  // Hand-offs can come from the file end as well as from this thread's stop, so the vector is
  // guarded here and again where it is read.
  std::mutex m;
  SetRecordingCompletedCallback([&](const std::string& n, const std::string& p, const std::string& f) {
    std::lock_guard<std::mutex> lk(m);
    statesAtHandOff.push_back(DesiredState(id));
  });
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  ASSERT_TRUE(Eventually([&] { return Rows(id).size() >= 4; }, 30s));
  // The last file needs audio before the stop, since the loop below expects data bytes in the file
  // of every row.
  ASSERT_TRUE(capturing(c, dir));
  c->StopRecording();
  EXPECT_EQ(DesiredState(id), "false");
  const size_t n = Rows(id).size();
  std::this_thread::sleep_for(optimization::GetTimings().autoRestartDelay * 3);
  EXPECT_EQ(Rows(id).size(), n) << "no file after the final stop";

  auto rows = Rows(id);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  int completed = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& r = rows[k];
    EXPECT_EQ(r.Status, "completed") << r.Filename;
    if (r.Status != "completed") continue;
    ++completed;
    EXPECT_EQ(r.Size, FileSize(r.FilePath)) << r.Filename;
    auto w = ReadWavInfo(r.FilePath);
    ASSERT_TRUE(w) << r.Filename;
    EXPECT_TRUE(w->headerComplete) << r.Filename << " (arecord's or mended by the stop)";
    EXPECT_GT(w->dataBytes, 0) << r.Filename;
    EXPECT_EQ(r.Duration, static_cast<int>(std::lround(w->seconds())));
  }
  EXPECT_GE(completed, 4);
  EXPECT_EQ(FilesIn(channelDir()).size(), rows.size());
  std::lock_guard<std::mutex> lk(m);
  ASSERT_GE(statesAtHandOff.size(), 3u);
  // The last hand-off is left out because it belongs to the outside stop, which stores "false".
  // With four hand-offs the first three are checked.
  for (size_t k = 0; k + 1 < statesAtHandOff.size(); ++k) {
    EXPECT_EQ(statesAtHandOff[k], "true") << "the desired state stays true across the file gap";
  }
  EXPECT_GE(CountLog("Запись: ЗАВЕРШЕНА | Канал: " + id), 3);
}

TEST_F(ChannelTest, ProgramIgnoringSigtermIsKilledAfterGrace) {
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.stopGrace = 300ms; });
  auto c = make("fake-stubborn", 3600, false);
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  const int pid = c->PidForTest();
  ASSERT_TRUE(Eventually([&] { return ProcessAlive(pid) && FileSize(channelDir() + "/" + c->CurrentFile()) > 0; }));
  std::this_thread::sleep_for(100ms);  // let the double reach its exec with SIGTERM ignored
  c->StopRecording();
  // The log text is fixed: it speaks of 5 seconds although the grace is 300 ms in this test.
  EXPECT_EQ(CountLog("Process didn't exit after 5 seconds, killing..."), 1);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); }));
  EXPECT_FALSE(c->IsRecording());
}

TEST_F(ChannelTest, NoHandOffWithoutFolderOrHook) {
  auto c = make("default", 3600, false);
  // Takes away the folder that make() set, so the file exists but has nowhere to go.
  c->SetSMBFolder("");
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  ASSERT_TRUE(capturing(c, dir));
  c->StopRecording();
  EXPECT_TRUE(hand.get().empty());
  EXPECT_GE(CountLog("❌ SMB отправка НЕ выполнена: fileExists=true"), 1);

  SetRecordingCompletedCallback(nullptr);
  // From here on id names this second channel, and the folder looked for in the log below is its
  // own.
  auto d = make("default", 3600, false);
  ASSERT_FALSE(d->StartRecording(dir, nullptr));
  ASSERT_TRUE(capturing(d, dir));
  ClearLog();
  d->StopRecording();
  EXPECT_EQ(CountLog("onRecordingCompleted=false"), 1);
  EXPECT_EQ(CountLog("smbFolder=folder-" + id + ", callback=false"), 1);
}

TEST_F(ChannelTest, StopsRacingTheFileEndEndEachRecordingOnce) {
  // Outside stops land around the file time of one-second files with auto-restart on: whichever wins,
  // each recording ends once, each file is handed on at most once (exactly once when it has audio),
  // and after the final stop no recording runs and none starts.
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.autoRestartDelay = 0ms; });
  for (int round = 0; round < 12; ++round) {
    auto c = make("default", 1, true);
    ASSERT_FALSE(c->StartRecording(dir, nullptr));
    // Rounds 0 to 5 wait 850, 900, 950, 1000, 1050 and 1100 ms, then the series repeats, so the
    // stops fall on both sides of the one-second file end.
    std::this_thread::sleep_for(std::chrono::milliseconds(850 + (round % 6) * 50));
    std::vector<std::thread> ts;
    ts.emplace_back([&] { c->StopRecording(StopForm::Ordinary); });
    ts.emplace_back([&] { c->StopRecording(StopForm::Shutdown); });
    ts.emplace_back([&] { c->StopRecording(StopForm::Ordinary); });
    for (auto& th : ts) th.join();
    ASSERT_TRUE(Eventually([&] { return !c->IsRecordingOrRestarting(); }));
    // A file end may still be finishing on its own thread when the channel is already idle; rows
    // and hand-offs are compared only after it is done.
    c->WaitForFileEnds();
    EXPECT_FALSE(c->IsRecording()) << "round " << round;
    const int pid = c->PidForTest();
    EXPECT_EQ(pid, 0);

    // The hand-offs pile up over all rounds, while Rows(id) covers just this round's channel,
    // because make() issues a new id each time.
    std::map<std::string, int> handed = hand.countByPath();
    for (const auto& r : Rows(id)) {
      EXPECT_EQ(r.Status, "completed") << r.Filename;
      const int n = handed.count(r.FilePath) ? handed[r.FilePath] : 0;
      if (FileSize(r.FilePath) > 0) {
        EXPECT_EQ(n, 1) << r.Filename << " round " << round;
      } else {
        EXPECT_EQ(n, 0) << r.Filename;
      }
    }
    for (const auto& [p, n] : handed) EXPECT_LE(n, 1) << p;
    EXPECT_LE(Rows(id).size(), 2u) << "at most the first file and a restart that the stop then ended";
  }
}

TEST_F(ChannelTest, ShutdownFormKeepsDesiredStateAndBlocksStarts) {
  auto c = make("default", 3600, true);
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  ASSERT_TRUE(capturing(c, dir));
  BeginShutdown();
  c->StopRecording(StopForm::Shutdown);
  // Unlike an ordinary stop, the shutdown form leaves the desired state at "true", yet it still
  // hands the finished file on.
  EXPECT_EQ(DesiredState(id), "true");
  EXPECT_EQ(hand.get().size(), 1u);
  EXPECT_EQ(c->StartRecording(dir, nullptr).message(), "recording engine is shutting down");
}

TEST_F(ChannelTest, DescriptorsAndThreadsStayConstantOverRotations) {
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.autoRestartDelay = 5ms; });
  SetRecordingCompletedCallback(nullptr);
  auto c = make("default", 0, true);  // files of zero seconds: a rotation as fast as arecord starts
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  ASSERT_TRUE(Eventually([&] { return Rows(id).size() >= 20; }, 60s));
  // The baseline is taken after 20 rotations, when whatever is opened once and kept is already
  // counted. Some 300 more follow, so a leak of even one descriptor or thread per rotation would
  // stand far above it.
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  ASSERT_TRUE(Eventually([&] { return Rows(id).size() >= 320; }, 180s));
  c->StopRecording();
  c->WaitForFileEnds();
  // Each rotation's reader and waiter end shortly after its program; wait for them, not for a time.
  EXPECT_TRUE(Eventually([&] { return CountOpenFds() <= fds && CountThreads() <= threads; }, 20s))
      << "fds " << CountOpenFds() << " (was " << fds << "), threads " << CountThreads() << " (was " << threads << ")";
  for (const auto& r : Rows(id)) EXPECT_EQ(r.Status, "completed") << r.Filename;
}

}  // namespace
}  // namespace sonarch::recorder
