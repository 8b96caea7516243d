// What the display readers see of a channel: the published view never waits for the channel's lock.
// A start held in its device check (the check blocks until the test lets it go) must leave readers
// answering at once with the state from before the start, and show the new state once the start has
// succeeded or failed. Real arecord on the paced PulseAudio "default".

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "recorder/channel.h"
#include "recorder/testing/engine_env.h"
#include "recorder/testing/helpers.h"

namespace sonarch::recorder {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A device check that reports when it is entered and returns `result` once released.
struct HeldCheck {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::pair<bool, std::string> result{true, "Device is working"};

  DeviceCheckFunc func() {
    return [this](const std::string&) {
      entered.set_value();
      released.wait();
      return result;
    };
  }
};

class ChannelViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetShutdownForTest();
    hand.install();
    dir = WorkDir() + "/view";
    EXPECT_FALSE(database::GetDB()->SetSetting("recordings_dir", ""));
    id = NewID("view");
    ch = NewChannel(id, "Вид " + id, "default", 60, 8000, 1, "economy", false, dir);
  }
  void TearDown() override {
    ch->StopRecording();
    SetRecordingCompletedCallback(nullptr);
  }

  // Starts with `check` on a thread of its own and returns once the start is inside the check.
  std::future<base::Error> startHeld(HeldCheck& check) {
    auto done = std::async(std::launch::async, [this, f = check.func()] { return ch->StartRecording(dir, f); });
    check.entered.get_future().wait();
    return done;
  }

  // Every display read, on a thread of its own; true when all of them returned while the start is held.
  bool readersReturn(const std::function<void(const ChannelInfo&)>& expect) {
    auto reads = std::async(std::launch::async, [&] {
      for (int i = 0; i < 3; ++i) expect(*ch->Snapshot());
    });
    return reads.wait_for(30s) == std::future_status::ready;  // a hang, not a speed limit
  }

  HandOffs hand;
  std::string dir, id;
  std::shared_ptr<Channel> ch;
};

TEST_F(ChannelViewTest, ReadersSeeTheOldStateWhileAStartIsHeldThenTheNewOne) {
  ch->UpdateConfig(BasicConfig(id, "До старта", "", 0, 0, 0, "", false, id));
  HeldCheck check;
  auto start = startHeld(check);
  EXPECT_TRUE(readersReturn([](const ChannelInfo& v) {
    EXPECT_FALSE(v.IsRecording);
    EXPECT_EQ(v.CurrentFile, "");
    EXPECT_EQ(v.Name, "До старта");
  }));
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "the start must still be held";
  check.release.set_value();
  ASSERT_FALSE(start.get());

  const auto after = ch->Snapshot();
  EXPECT_TRUE(after->IsRecording);
  EXPECT_FALSE(after->CurrentFile.empty());
  EXPECT_EQ(after->CurrentFile, ch->CurrentFile());

  // Stopped: idle again in the view.
  ch->StopRecording();
  EXPECT_FALSE(ch->Snapshot()->IsRecording);
  EXPECT_EQ(ch->Snapshot()->CurrentFile, "");
}

TEST_F(ChannelViewTest, AFailedStartLeavesTheOldState) {
  HeldCheck check;
  check.result = {false, "Test timeout (device not responding)"};
  auto start = startHeld(check);
  EXPECT_TRUE(readersReturn([](const ChannelInfo& v) { EXPECT_FALSE(v.IsRecording); }));
  check.release.set_value();
  EXPECT_TRUE(start.get());
  EXPECT_FALSE(ch->Snapshot()->IsRecording);
  EXPECT_EQ(ch->Snapshot()->CurrentFile, "");
}

// Every writer of the fields publishes them: after each, the view equals the fields under the lock.
TEST_F(ChannelViewTest, EveryWriterPublishes) {
  auto same = [&] {
    const ChannelInfo locked = ch->Info();
    const ChannelInfo& view = *ch->Snapshot();
    return base::ToWire(ToJson(view)) == base::ToWire(ToJson(locked)) && view.OutputDir == locked.OutputDir &&
           view.VideoDeviceType == locked.VideoDeviceType && view.VideoRTSPUrl == locked.VideoRTSPUrl;
  };
  EXPECT_TRUE(same()) << "a new channel";
  const std::vector<std::pair<std::string, std::function<void()>>> writers = {
      {"UpdateConfig", [&] { ch->UpdateConfig(BasicConfig(id, "Новое", "hw:1,0", 30, 16000, 2, "high", true, "f")); }},
      {"SetOutputDir", [&] { ch->SetOutputDir(dir + "/other"); }},
      {"SetSMBFolder", [&] { ch->SetSMBFolder("smb-" + id); }},
      {"SetVideoSettings",
       [&] {
         database::ChannelConfigDB v;
         v.ChannelType = "both";
         v.VideoDevice = "/dev/video1";
         v.VideoResolution = "320x240";
         v.VideoFramerate = 15;
         v.VideoBitrate = 800;
         v.VideoCodec = "mpeg4";
         v.VideoAudioOffset = -40;
         ch->SetVideoSettings(v);
       }},
      {"SetVideoSource", [&] { ch->SetVideoSource("ip", "rtsp://cam/1"); }},
      {"SetScheduleFields",
       [&] {
         ch->SetScheduleFields({0, "", true, "2026-01-01", "08:00", "2026-12-31", "18:30", true});
       }},
      {"DisableSchedule", [&] { ch->DisableSchedule(); }},
  };
  for (const auto& [name, write] : writers) {
    write();
    EXPECT_TRUE(same()) << name;
  }
}

// A capture program that ends before its time leaves the channel idle, and the view follows.
TEST_F(ChannelViewTest, AnEarlyEndOfTheProgramIsPublished) {
  ch->UpdateConfig(BasicConfig(id, "", "hw:9,0", 0, 0, 0, "", false, id));
  ASSERT_FALSE(ch->StartRecording(dir, nullptr));
  EXPECT_TRUE(Eventually([&] { return !ch->IsRecording(); }));
  EXPECT_TRUE(Eventually([&] { return !ch->Snapshot()->IsRecording && ch->Snapshot()->CurrentFile.empty(); }));
}

}  // namespace
}  // namespace sonarch::recorder
