// The registry, the state checker, schedules on their timers (with an injected clock), and the
// engine's start-up and shutdown routines, on real arecord with the test's own PulseAudio.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/testing/scoped_timings.h"
#include "base/timer.h"
#include "database/database.h"
#include "devices/device_manager.h"
#include "optimization/timings.h"
#include "recorder/recorder.h"
#include "recorder/startup.h"
#include "recorder/state_checker.h"
#include "recorder/testing/engine_env.h"
#include "recorder/testing/helpers.h"

namespace sonarch::recorder {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetShutdownForTest();
    SetClockForTest(nullptr);
    hand.install();
    dir = WorkDir() + "/engine";
    db = database::GetDB();
    EXPECT_FALSE(db->SetSetting("recordings_dir", ""));
  }
  void TearDown() override {
    SetRecordingCompletedCallback(nullptr);
    SetRecorderInstance(nullptr);
    SetClockForTest(nullptr);
    ResetShutdownForTest();
  }
  std::shared_ptr<Channel> make(const std::string& device, int duration, bool autoRestart) {
    const std::string id = NewID("e");
    auto c = NewChannel(id, "Name " + id, device, duration, 8000, 1, "economy", autoRestart, dir);
    c->SetSMBFolder(id);
    return c;
  }
  static bool capturing(const std::shared_ptr<Channel>& c) {
    return Eventually([&] {
      const std::string f = c->CurrentFile();
      return !f.empty() && FileSize(c->GetOutputDir() + "/" + c->ID() + "/" + f) > 44;
    });
  }

  HandOffs hand;
  std::string dir;
  database::DB* db = nullptr;
};

// ---------------------------------------------------------------- registry

TEST_F(EngineTest, LoaderRebuildsChannelsWithTheirTypesAndSchedules) {
  const std::string a = NewID("load"), v = NewID("load");
  database::ChannelConfigDB ra;
  ra.ID = a;
  ra.Name = "A";
  ra.Device = "default";
  ra.Duration = 30;
  ra.SampleRate = 8000;
  ra.Channels = 1;
  ra.Format = "economy";
  ra.SMBFolder = "fa";
  ASSERT_FALSE(db->SaveChannel(ra));  // empty channel type
  database::ChannelConfigDB rv = ra;
  rv.ID = v;
  rv.ChannelType = "video";
  rv.VideoDevice = "/dev/video7";
  rv.VideoResolution = "1280x720";
  rv.VideoFramerate = 25;
  rv.VideoBitrate = 4000;
  rv.VideoCodec = "libx265";
  rv.VideoAudioOffset = 120;
  ASSERT_FALSE(db->SaveChannel(rv));
  database::ScheduleConfig sa;
  sa.ChannelID = a;
  sa.Enabled = true;
  sa.StartTime = "00:00";
  sa.EndTime = "00:01";
  sa.RepeatDaily = false;
  ASSERT_FALSE(db->SaveSchedule(sa));
  database::ScheduleConfig sv = sa;
  sv.ChannelID = v;
  sv.Enabled = false;
  sv.StartDate = "2030-01-01";
  ASSERT_FALSE(db->SaveSchedule(sv));

  ClearLog();
  auto r = NewRecorder(dir);
  auto [ca, okA] = r->GetChannel(a);
  auto [cv, okV] = r->GetChannel(v);
  ASSERT_TRUE(okA && okV);
  EXPECT_EQ(ca->Info().ChannelType, "audio");
  EXPECT_EQ(ca->Info().SMBFolder, "fa");
  EXPECT_EQ(ca->Info().VideoDeviceType, "usb");
  EXPECT_EQ(ca->GetOutputDir(), dir);
  const ChannelInfo iv = cv->Info();
  EXPECT_EQ(iv.ChannelType, "video");
  EXPECT_EQ(iv.VideoDevice, "/dev/video7");
  EXPECT_EQ(iv.VideoResolution, "1280x720");
  EXPECT_EQ(iv.VideoFramerate, 25);
  EXPECT_EQ(iv.VideoCodec, "libx265");
  EXPECT_EQ(iv.VideoAudioOffset, 120);
  EXPECT_FALSE(iv.ScheduleEnabled);
  EXPECT_EQ(iv.StartDate, "2030-01-01");
  EXPECT_TRUE(ca->Info().ScheduleEnabled);
  struct stat st {};
  EXPECT_EQ(::stat((dir + "/" + a).c_str(), &st), 0);
  EXPECT_FALSE(ca->IsRecording()) << "loading starts nothing";
  // The enabled schedule is armed a little after loading (its start has passed: nothing armed).
  EXPECT_TRUE(WaitForLog("Start time already passed for channel " + a + " and no repeat"));
  EXPECT_EQ(CountLog("channel " + v + " and no repeat"), 0);
  ca->StopSchedule();
}

TEST_F(EngineTest, AddGetDeleteUpdate) {
  auto r = NewRecorder(dir);
  r->AddChannel(nullptr);
  auto c = make("default", 60, false);
  r->AddChannel(c);
  auto [got, ok] = r->GetChannel(c->ID());
  ASSERT_TRUE(ok);
  EXPECT_EQ(got, c);
  EXPECT_FALSE(r->GetChannel("nope").second);

  auto all = r->GetAllChannels();
  all.erase(c->ID());
  EXPECT_TRUE(r->GetChannel(c->ID()).second) << "the copy is the caller's";

  auto replacement = make("default", 60, false);
  // Same id, new object: the registry holds the new one and leaves the old alone.
  auto same = NewChannel(c->ID(), "Other", "default", 60, 8000, 1, "economy", false, dir);
  r->AddChannel(same);
  EXPECT_EQ(r->GetChannel(c->ID()).first, same);

  database::ChannelConfigDB vs = same->Info();
  vs.ChannelType = "video";
  vs.VideoDevice = "/dev/video3";
  same->SetVideoSettings(vs);
  EXPECT_TRUE(r->UpdateChannel(c->ID(), BasicConfig("ignored", "New name", "", 0, 0, 0, "", false, "ff")));
  EXPECT_FALSE(r->UpdateChannel("nope", {}));
  auto rows = db->GetAllChannels();
  ASSERT_TRUE(rows.ok());
  for (const auto& row : *rows) {
    if (row.ID != c->ID()) continue;
    EXPECT_EQ(row.Name, "New name");
    EXPECT_EQ(row.ChannelType, "video");
    EXPECT_EQ(row.VideoDevice, "/dev/video3");
    EXPECT_EQ(row.SMBFolder, "ff");
  }

  EXPECT_FALSE(r->DeleteChannel("nope"));
  ClearLog();
  EXPECT_TRUE(r->DeleteChannel(c->ID()));
  EXPECT_EQ(CountLog("=== STOPPING RECORDING for channel " + c->ID() + " ==="), 1) << "a never-started channel";
  EXPECT_EQ(DesiredState(c->ID()), "false");
  EXPECT_FALSE(r->GetChannel(c->ID()).second);
  rows = db->GetAllChannels();
  for (const auto& row : *rows) EXPECT_NE(row.ID, c->ID());
  EXPECT_EQ(same->Info().Name, "New name") << "a holder may keep using a deleted channel";
}

TEST_F(EngineTest, DeleteStopsARecordingOnceAndHandsItOn) {
  auto r = NewRecorder(dir);
  auto c = make("default", 3600, true);
  r->AddChannel(c);
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  ASSERT_TRUE(capturing(c));
  EXPECT_TRUE(r->DeleteChannel(c->ID()));
  EXPECT_FALSE(c->IsRecording());
  EXPECT_EQ(hand.get().size(), 1u);
  EXPECT_EQ(DesiredState(c->ID()), "false");
}

TEST_F(EngineTest, SaveAllStatesCountsTheFileGapAsRecording) {
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.autoRestartDelay = 3000ms; });
  auto r = NewRecorder(dir);
  auto rec = make("default", 1, true);
  auto idle = make("default", 60, false);
  r->AddChannel(rec);
  r->AddChannel(idle);
  ASSERT_FALSE(rec->StartRecording(dir, nullptr));
  // In the pause before the next file: not recording, but the next file is due.
  ASSERT_TRUE(Eventually([&] { return !rec->IsRecording() && rec->IsRecordingOrRestarting(); }));
  EXPECT_EQ(DesiredState(rec->ID()), "true");
  r->SaveAllStates();
  EXPECT_EQ(DesiredState(rec->ID()), "true");
  EXPECT_EQ(DesiredState(idle->ID()), "false");
  // A stop from outside in the pause cancels the next file and ends the channel.
  rec->StopRecording();
  EXPECT_FALSE(rec->IsRecordingOrRestarting());
  EXPECT_EQ(DesiredState(rec->ID()), "false");
  const size_t n = Rows(rec->ID()).size();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Rows(rec->ID()).size(), n);
  EXPECT_FALSE(rec->IsRecording());
}

// ---------------------------------------------------------------- state checker

TEST_F(EngineTest, StateCheckerFollowsTheStoredState) {
  StateChecker* sc = GetStateChecker();
  ClearLog();
  sc->checkStates();
  EXPECT_EQ(CountLog("State checker: Recorder instance not available"), 1);

  auto r = NewRecorder(dir);
  SetRecorderInstance(r);
  auto toStop = make("default", 3600, false);
  auto toStart = make("fake-stubborn", 3600, false);  // never tested: the checker skips the check
  auto failing = make("default", 3600, false);
  auto fresh = make("default", 3600, false);
  for (auto& c : {toStop, toStart, failing, fresh}) r->AddChannel(c);
  failing->SetOutputDir(WorkDir() + "/not-a-dir/file");
  {
    std::ofstream(WorkDir() + "/not-a-dir");  // a file where a directory would have to be
  }
  ASSERT_FALSE(toStop->StartRecording(dir, nullptr));
  ASSERT_TRUE(capturing(toStop));
  EXPECT_FALSE(db->SetChannelState(toStop->ID(), false));
  EXPECT_FALSE(db->SetChannelState(toStart->ID(), true));
  EXPECT_FALSE(db->SetChannelState(failing->ID(), true));
  EXPECT_FALSE(db->SetChannelState("ghost-channel", true));
  EXPECT_FALSE(db->DeleteChannel(fresh->ID()));  // ensure no state row exists for it
  ClearLog();
  sc->checkStates();
  EXPECT_FALSE(toStop->IsRecording());
  EXPECT_EQ(hand.get().size(), 1u) << "a checker stop hands the file on like any stop";
  EXPECT_TRUE(toStart->IsRecording());
  EXPECT_EQ(DesiredState(toStart->ID()), "true");
  EXPECT_FALSE(failing->IsRecording());
  EXPECT_EQ(DesiredState(failing->ID()), "false");
  EXPECT_EQ(CountLog("State checker: FAILED to start recording for channel " + failing->ID()), 1);
  EXPECT_EQ(DesiredState(fresh->ID()), "false");
  EXPECT_EQ(CountLog("State checker: Initializing state for channel " + fresh->ID() + " in DB: false"), 1);
  EXPECT_EQ(CountLog("State checker: Channel ghost-channel not found in memory"), 1);
  EXPECT_GE(CountLog("State checker: Verified"), 1);

  ClearLog();
  sc->checkStates();
  EXPECT_EQ(CountLog("FAILED to start recording for channel " + failing->ID()), 0) << "tried once only";
  EXPECT_EQ(CountLog("State checker: Channel " + toStart->ID() + " state is consistent (DB: true, Memory: true)"), 1);

  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.stopGrace = 200ms; });
  toStart->StopRecording();
  timings.restore();
  SetRecorderInstance(nullptr);
}

TEST_F(EngineTest, StateCheckerLoopStartStop) {
  StateChecker* sc = GetStateChecker();
  EXPECT_EQ(sc->GetCheckInterval(), 3600);
  sc->SetCheckIntervalForTest(200ms);
  ClearLog();
  sc->Start();
  sc->Start();
  EXPECT_EQ(CountLog("State checker already running"), 1);
  EXPECT_EQ(CountLog("State checker started with interval 200ms"), 1);
  sc->Stop();
  sc->Start();  // before the old loop's next tick
  ClearLog();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2000ms);
  sc->Stop();
  // One loop makes at most one pass per interval (however long the sleep really took on a loaded
  // machine); two would make about twice as many.
  const auto elapsed = std::chrono::steady_clock::now() - from;
  const int passes = CountLog("State checker: Recorder instance not available");
  EXPECT_GE(passes, 1);
  EXPECT_LE(passes, elapsed / 200ms + 1) << "in "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                         << " ms";
  ClearLog();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(CountLog("State checker: Recorder instance not available"), 0) << "Stop ends the loop";
  sc->SetCheckIntervalForTest(3600000ms);
}

TEST_F(EngineTest, StateCheckerStopWaitsForAPassUnderWay) {
  // A pass that stops a program ignoring SIGTERM lasts the stop grace; Stop returns after it.
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.stopGrace = 1500ms; });
  auto r = NewRecorder(dir);
  auto stubborn = make("fake-stubborn", 3600, false);
  r->AddChannel(stubborn);
  ASSERT_FALSE(stubborn->StartRecording(dir, nullptr));
  ASSERT_TRUE(Eventually([&] { return FileSize(dir + "/" + stubborn->ID() + "/" + stubborn->CurrentFile()) > 0; }));
  EXPECT_FALSE(db->SetChannelState(stubborn->ID(), false));
  SetRecorderInstance(r);
  StateChecker* sc = GetStateChecker();
  sc->SetCheckIntervalForTest(50ms);
  ClearLog();
  sc->Start();
  ASSERT_TRUE(WaitForLog("State checker: Stopping recording for channel " + stubborn->ID()));
  sc->Stop();
  EXPECT_GE(CountLog("State checker: Verified"), 1) << "the pass under way has finished";
  EXPECT_FALSE(stubborn->IsRecording());
  const int lines = CountLog("State checker:");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountLog("State checker:"), lines) << "no pass after Stop";
  sc->SetCheckIntervalForTest(3600000ms);
  SetRecorderInstance(nullptr);
}

TEST_F(EngineTest, StateCheckerNeverUndoesAStartOrStopThatRacedItsPass) {
  // Passes back to back beside start/stop rounds made the way the endpoints make them. The start's
  // device check holds the channel's lock for 150 ms (the real test recording takes 2 s), so a pass
  // that read the stored states just before the start meets the channel recording.
  auto r = NewRecorder(dir);
  for (auto& [id, c] : r->GetAllChannels()) r->DeleteChannel(id);
  auto c = make("default", 3600, false);
  r->AddChannel(c);
  EXPECT_FALSE(db->SetChannelState(c->ID(), false));
  SetRecorderInstance(r);
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::thread checker([&] {
    while (!done) {
      GetStateChecker()->checkStates();
      ++passes;
      ClearLog();  // passes back to back write a lot
    }
  });
  DeviceCheckFunc slowCheck = [](const std::string&) {
    std::this_thread::sleep_for(150ms);
    return std::make_pair(true, std::string("Device is working"));
  };
  int undone = 0;
  for (int round = 0; round < 20; ++round) {
    ASSERT_FALSE(c->StartRecording(dir, slowCheck));
    std::this_thread::sleep_for(100ms);  // the start endpoint's confirmation pause
    if (!c->IsRecording()) ++undone;
    c->StopRecording();
    std::this_thread::sleep_for(100ms);
    if (c->IsRecordingOrRestarting()) ++undone;
    if (c->IsRecording()) c->StopRecording();
  }
  done = true;
  checker.join();
  EXPECT_EQ(undone, 0) << "starts or stops undone by the checker in 20 rounds";
  EXPECT_GE(passes.load(), 20);
  EXPECT_EQ(DesiredState(c->ID()), "false");
  SetRecorderInstance(nullptr);
}

TEST_F(EngineTest, AutoRestartIsReadAfterTheHandOff) {
  // The hand-off (an upload) is held while the setting changes: the value at the file end decides.
  for (const bool onAtStop : {true, false}) {
    auto c = make("default", 1, onAtStop);
    std::mutex m;
    std::condition_variable cv;
    bool inHandOff = false, release = false;
    SetRecordingCompletedCallback([&](const std::string&, const std::string&, const std::string&) {
      std::unique_lock<std::mutex> lk(m);
      inHandOff = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
    ASSERT_FALSE(c->StartRecording(dir, nullptr));
    {
      std::unique_lock<std::mutex> lk(m);
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return inHandOff; }));
    }
    ChannelConfig cfg{};
    cfg.AutoRestart = !onAtStop;
    cfg.SMBFolder = c->GetSMBFolder();
    c->UpdateConfig(cfg);  // what a channel save during the upload does
    {
      std::lock_guard<std::mutex> lk(m);
      release = true;
    }
    cv.notify_all();
    if (onAtStop) {
      // Turned off during the upload: no next file.
      ASSERT_TRUE(Eventually([&] { return !c->IsRecordingOrRestarting(); }));
      std::this_thread::sleep_for(optimization::GetTimings().autoRestartDelay + 1500ms);
      EXPECT_EQ(Rows(c->ID()).size(), 1u) << "no next file";
      EXPECT_FALSE(c->IsRecording());
      EXPECT_EQ(DesiredState(c->ID()), "false");
    } else {
      // Turned on during the upload: the next file comes, and the gap counts as recording.
      ASSERT_TRUE(Eventually([&] { return Rows(c->ID()).size() == 2u && c->IsRecording(); }));
      EXPECT_EQ(DesiredState(c->ID()), "true");
      SetRecordingCompletedCallback(nullptr);
      c->StopRecording();
    }
    SetRecordingCompletedCallback(nullptr);
  }
}

// ---------------------------------------------------------------- schedules on their timers

class ScheduleTimersTest : public EngineTest {
 protected:
  // A minute boundary T two minutes ahead; the engine's clock reads T - 300 ms at its next reading.
  void SetUp() override {
    EngineTest::SetUp();
    const base::Time real = base::Now();
    T = std::chrono::time_point_cast<std::chrono::minutes>(real) + std::chrono::minutes(2);
    if (base::FormatLocal(T, "%H:%M") == "00:00") T += std::chrono::minutes(1);
    setClockAt(T - 300ms);
  }
  // The engine's clock shows `fakeNow` at its first reading from now on (the next StartSchedule) and
  // runs in real time from there. Fixing the offset at that reading rather than here keeps the 300 ms
  // lead however long a loaded machine takes to get from here to the schedule's planning.
  void setClockAt(base::Time fakeNow) {
    SetClockForTest([fakeNow, offset = std::optional<base::Time::duration>()]() mutable {
      const base::Time real = base::Now();
      if (!offset) offset = fakeNow - real;
      return real + *offset;
    });
  }
  static std::string hm(base::Time t) { return base::FormatLocal(t, "%H:%M"); }
  static std::string ymd(base::Time t) { return base::FormatLocal(t, "%Y-%m-%d"); }
  base::Time T;
};

TEST_F(ScheduleTimersTest, StartFiresAndStopScheduleCancelsTheEnd) {
  auto c = make("default", 3600, false);
  c->SetScheduleFields({0, "", true, "", hm(T), "", hm(T + std::chrono::minutes(1)), false});
  c->StartSchedule();
  ASSERT_TRUE(Eventually([&] { return c->IsRecording(); }));
  EXPECT_EQ(DesiredState(c->ID()), "true");
  // The start routine logs its success once StartRecording has returned, a moment after the channel
  // shows as recording.
  ASSERT_TRUE(WaitForLog("Schedule: Recording started for channel " + c->ID()));
  EXPECT_EQ(CountLog("Schedule: Recording started for channel " + c->ID()), 1);
  c->StopSchedule();  // the end timer is cancelled; the recording goes on
  EXPECT_TRUE(c->IsRecording());
  ASSERT_TRUE(capturing(c));
  c->StopRecording();
}

TEST_F(ScheduleTimersTest, EndStopsARecordingAndStoresFalse) {
  auto c = make("default", 3600, false);
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  ASSERT_TRUE(capturing(c));
  // The start lies tomorrow, the end in 300 ms (an explicit end date may lie before the start).
  c->SetScheduleFields({0, "", true, ymd(T + std::chrono::hours(24)), hm(T), ymd(T), hm(T), false});
  c->StartSchedule();
  ASSERT_TRUE(WaitForLog("Schedule: Recording stopped for channel " + c->ID()));
  EXPECT_FALSE(c->IsRecording());
  EXPECT_EQ(DesiredState(c->ID()), "false");
  EXPECT_EQ(hand.get().size(), 1u);
  c->StopSchedule();
}

TEST_F(ScheduleTimersTest, DailyReArmsOnceAtItsEnd) {
  auto c = make("default", 3600, false);
  c->SetScheduleFields({0, "", true, "", hm(T), "", hm(T), true});
  ClearLog();
  c->StartSchedule();
  ASSERT_TRUE(WaitForLog("Schedule for channel " + c->ID(), 2));  // armed, then re-armed by the end
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(CountLog("Schedule for channel " + c->ID()), 2) << "the re-arm looks a day ahead, no loop";
  c->StopSchedule();
  c->StopRecording();
}

TEST_F(ScheduleTimersTest, DailyWithPastEndArmsNoEnd) {
  base::ManualTimerClock clock;
  auto c = make("default", 3600, false);
  c->SetScheduleFields({0, "", true, "", hm(T), "2020-01-01", "09:00", true});
  ClearLog();
  c->StartSchedule();
  EXPECT_EQ(CountLog("Schedule end for channel " + c->ID() + " has already passed: end timer not armed"), 1);
  clock.Advance(300ms);
  ASSERT_TRUE(Eventually([&] { return c->IsRecording(); }));
  clock.Advance(500ms);
  EXPECT_EQ(CountLog("Schedule: Stopping recording for channel " + c->ID()), 0);
  c->StopSchedule();
  ASSERT_TRUE(capturing(c));
  c->StopRecording();
}

TEST_F(ScheduleTimersTest, CancelledAndReplacedTimersNeverFire) {
  // The cancelled and the replaced timers are due 2 s after they were armed, the replacement 300 ms
  // after; the timer clock then moves well past the first ones' time.
  base::ManualTimerClock clock;
  auto off = make("default", 3600, false);
  off->SetScheduleFields({0, "", true, "", hm(T), "", hm(T), false});
  setClockAt(T - 2s);
  off->StartSchedule();
  off->StopSchedule();
  auto twice = make("default", 3600, false);
  twice->SetScheduleFields({0, "", true, "", hm(T), "", hm(T + std::chrono::minutes(1)), false});
  setClockAt(T - 2s);
  twice->StartSchedule();
  setClockAt(T - 300ms);
  twice->StartSchedule();
  clock.Advance(300ms);
  ASSERT_TRUE(Eventually([&] { return twice->IsRecording(); }));
  clock.Advance(2400ms);
  EXPECT_EQ(CountLog("Schedule: Starting recording for channel " + twice->ID()), 1);
  EXPECT_EQ(CountLog("Schedule: Starting recording for channel " + off->ID()), 0);
  EXPECT_FALSE(off->IsRecording());
  twice->StopSchedule();
  ASSERT_TRUE(capturing(twice));
  twice->StopRecording();

  auto disabled = make("default", 3600, false);
  disabled->StartSchedule();
  EXPECT_EQ(CountLog("Schedule disabled for channel " + disabled->ID()), 1);
}

TEST_F(ScheduleTimersTest, EndInTheFileGapCancelsTheNextFile) {
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.autoRestartDelay = 3000ms; });
  auto c = make("default", 1, true);
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  ASSERT_TRUE(Eventually([&] { return !c->IsRecording() && c->IsRecordingOrRestarting(); }));
  setClockAt(T - 300ms);
  c->SetScheduleFields({0, "", true, ymd(T + std::chrono::hours(24)), hm(T), ymd(T), hm(T), false});
  c->StartSchedule();
  ASSERT_TRUE(WaitForLog("Schedule: Recording stopped for channel " + c->ID()));
  const size_t n = Rows(c->ID()).size();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Rows(c->ID()).size(), n) << "the next file was cancelled";
  EXPECT_FALSE(c->IsRecording());
  EXPECT_EQ(DesiredState(c->ID()), "false");
  c->StopSchedule();
}

// ---------------------------------------------------------------- start-up and shutdown

TEST_F(EngineTest, DefaultChannelsOnlyOnAnEmptyTable) {
  auto fresh = database::DB::Open(WorkDir() + "/fresh-db", "empty.db");
  ASSERT_TRUE(fresh.ok());
  std::shared_ptr<Recorder> r = NewRecorder(dir);
  const std::string rdir = WorkDir() + "/defaults";
  ClearLog();
  createDefaultChannels(*r, **fresh, rdir);
  EXPECT_EQ(CountLog("No channels in database, creating default channels..."), 1);
  EXPECT_EQ(CountLog("Default channels created successfully"), 1);
  for (const char* id : {"channel1", "channel2"}) {
    auto [c, ok] = r->GetChannel(id);
    ASSERT_TRUE(ok) << id;
    const ChannelInfo i = c->Info();
    EXPECT_EQ(i.Device, "default");
    EXPECT_EQ(i.Duration, 60);
    EXPECT_EQ(i.SampleRate, 8000);
    EXPECT_EQ(i.Channels, 1);
    EXPECT_EQ(i.Format, "economy");
    EXPECT_FALSE(i.AutoRestart);
    EXPECT_EQ(i.SMBFolder, id);
    struct stat st {};
    EXPECT_EQ(::stat((rdir + "/" + id).c_str(), &st), 0);
  }
  EXPECT_EQ(r->GetChannel("channel1").first->Info().Name, "Канал 1");
  ClearLog();
  createDefaultChannels(*r, *db, rdir);  // the process store holds channels by now
  EXPECT_EQ(CountLog("No channels in database"), 0);
  delete *fresh;
}

TEST_F(EngineTest, RestoreRestartsRememberedChannels) {
  auto r = NewRecorder(dir);
  auto works = make("default", 3600, false);
  auto broken = make("fake-tiny", 3600, false);  // its device test fails: file too small
  auto running = make("default", 3600, false);
  auto quiet = make("default", 3600, false);
  std::map<std::string, std::shared_ptr<Channel>> mine{
      {works->ID(), works}, {broken->ID(), broken}, {running->ID(), running}, {quiet->ID(), quiet}};
  auto only = std::shared_ptr<Recorder>(NewRecorder(dir));
  // A registry of just these four (the process store holds other tests' channels too).
  for (auto& [id, c] : mine) only->AddChannel(c);
  for (auto& [id, c] : only->GetAllChannels()) {
    if (!mine.count(id)) only->DeleteChannel(id);
  }
  EXPECT_FALSE(db->SetChannelState(works->ID(), true));
  EXPECT_FALSE(db->SetChannelState(broken->ID(), true));
  EXPECT_FALSE(db->SetChannelState(running->ID(), true));
  EXPECT_FALSE(db->SetChannelState(quiet->ID(), false));
  ASSERT_FALSE(running->StartRecording(dir, nullptr));
  ClearLog();
  restoreChannelsState(*only, devices::GetManager(), *db);
  EXPECT_EQ(CountLog("=== Восстановление состояний завершено ==="), 1);
  EXPECT_EQ(CountLog("Запись для канала " + quiet->ID() + " не должна быть активна. Состояние OK."), 1);
  EXPECT_EQ(CountLog("Канал " + running->ID() + ": состояние в БД = true, текущее состояние = true"), 1);
  ASSERT_TRUE(WaitForLog("Не удалось восстановить запись для канала " + broken->ID()));
  // The failure is logged first, then "false" is stored.
  EXPECT_TRUE(Eventually([&] { return DesiredState(broken->ID()) == "false"; })) << DesiredState(broken->ID());
  ASSERT_TRUE(WaitForLog("✅ Запись успешно восстановлена для канала " + works->ID()));
  EXPECT_TRUE(works->IsRecording());
  ASSERT_TRUE(WaitForLog("✅ Запись успешно восстановлена для канала " + running->ID()));
  EXPECT_EQ(DesiredState(running->ID()), "true") << "already recording counts as restored";
  EXPECT_FALSE(quiet->IsRecording());
  ASSERT_TRUE(capturing(works));
  ASSERT_TRUE(capturing(running));
  works->StopRecording();
  running->StopRecording();
}

TEST_F(EngineTest, StopAllRecordingsKeepsDesiredStatesAndEndsStarts) {
  auto r = NewRecorder(dir);
  for (auto& [id, c] : r->GetAllChannels()) r->DeleteChannel(id);
  auto a = make("default", 3600, false);
  auto b = make("default", 3600, true);
  auto idle = make("default", 3600, false);
  for (auto& c : {a, b, idle}) r->AddChannel(c);
  ASSERT_FALSE(a->StartRecording(dir, nullptr));
  ASSERT_FALSE(b->StartRecording(dir, nullptr));
  ASSERT_TRUE(capturing(a));
  ASSERT_TRUE(capturing(b));
  BeginShutdown();
  r->SaveAllStates();
  stopAllRecordings(r.get());
  EXPECT_FALSE(a->IsRecording());
  EXPECT_FALSE(b->IsRecording());
  EXPECT_EQ(DesiredState(a->ID()), "true");
  EXPECT_EQ(DesiredState(b->ID()), "true");
  EXPECT_EQ(DesiredState(idle->ID()), "false");
  EXPECT_EQ(hand.get().size(), 2u);
  EXPECT_TRUE(a->StartRecording(dir, nullptr)) << "nothing starts after the shutdown began";
  stopAllRecordings(nullptr);  // no registry: nothing to do
}

}  // namespace
}  // namespace sonarch::recorder
