// Video capture and the video mixer: argument lists, file names, the error-output reader, the camera
// probe, and real ffmpeg recordings from the camera stand-in (the ffmpeg double turns the listed
// camera into a paced test picture; the mix's audio is the test's PulseAudio).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing/scoped_timings.h"
#include "optimization/timings.h"
#include "recorder/channel.h"
#include "recorder/recording.h"
#include "recorder/testing/engine_env.h"
#include "recorder/testing/helpers.h"
#include "recorder/video_mixer.h"

namespace sonarch::recorder {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Args = std::vector<std::string>;

const Args kCamera{"-f", "v4l2", "-input_format", "mjpeg", "-framerate", "15", "-video_size", "640x480", "-i"};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VideoCommandTest, CaptureArguments) {
  const Args encoder{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p"};
  const Args video = getVideoCommand("/dev/video2", "/r/c/f.mp4");
  EXPECT_EQ(video,
            concat({{"ffmpeg"}, kCamera, {"/dev/video2"}, encoder, {"-movflags", "+faststart", "-n", "/r/c/f.mp4"}}));
  EXPECT_EQ(video.size(), 23u);  // the program and its 22 arguments

  struct Case {
    std::string audio, expected;
  };
  for (const Case& c : {Case{"", "default"}, Case{"hw:1,0", "hw:1,0"}, Case{"plughw:0,0", "plughw:0,0"}}) {
    const Args both = getBothCommand("/dev/video0", c.audio, "/r/c/f.mp4");
    EXPECT_EQ(both, concat({{"ffmpeg"},
                            kCamera,
                            {"/dev/video0", "-f", "alsa", "-i", c.expected},
                            encoder,
                            {"-c:a", "aac", "-b:a", "128k", "-n", "/r/c/f.mp4"}}))
        << c.audio;
    EXPECT_EQ(both.size(), 29u);
  }
}

TEST(VideoCommandTest, MixArguments) {
  struct Case {
    int width, height, framerate, bitrate, offset;
    Args expected;  // what lies between the inputs and "-c:v"
    std::string size, rate, kbits;
  };
  const Case cases[] = {
      {640, 480, 15, 2000, 0, {}, "640x480", "15", "2000k"},
      {1280, 720, 30, 4000, 250, {"-af", "adelay=250|250"}, "1280x720", "30", "4000k"},
      {0, 0, 0, 0, -40, {"-af", "adelay=-40|-40"}, "0x0", "0", "0k"},  // passed as received
  };
  for (const Case& c : cases) {
    const Args got = getMixCommand("/dev/video0", c.width, c.height, c.framerate, c.bitrate, c.offset, "/m.mp4");
    const Args want = concat(
        {{"ffmpeg", "-f", "v4l2", "-input_format", "mjpeg", "-framerate", c.rate, "-video_size", c.size, "-i",
          "/dev/video0", "-f", "pulse", "-i", "default"},
         c.expected,
         {"-c:v", "libx264", "-b:v", c.kbits, "-c:a", "aac", "-b:a", "128k", "-preset", "ultrafast", "-n", "/m.mp4"}});
    EXPECT_EQ(got, want) << c.offset;
  }
}

TEST(VideoCommandTest, MixFileNamesNeverOverwrite) {
  const std::string d = WorkDir() + "/mixnames";
  ASSERT_FALSE(base::MkdirAll(d));
  const base::Time t = base::Now();
  const std::string stem = base::FormatLocal(t, "%Y-%m-%d_%H-%M-%S");
  EXPECT_EQ(uniqueFileName(d, t, CaptureKind::Mix), stem + "_mixed.mp4");
  for (int i = 0; i < 2; ++i) std::ofstream(d + "/" + uniqueFileName(d, t, CaptureKind::Mix)) << "x";
  EXPECT_EQ(uniqueFileName(d, t, CaptureKind::Mix), stem + "_2_mixed.mp4");
  EXPECT_EQ(FilesIn(d), (std::vector<std::string>{stem + "_1_mixed.mp4", stem + "_mixed.mp4"}));
}

// A real writer: lines, a line far past the limit, then more output than a pipe holds. The reader must
// read it all (the writer ends with status 0 instead of blocking) and log only what came before.
TEST(VideoCommandTest, ErrorOutputIsDrainedPastAnOverLongLine) {
  base::SpawnOptions o;
  o.argv = {"sh", "-c",
            "exec >&2; printf 'first\\r\\nsecond\\n'; head -c 200000 /dev/zero | tr '\\0' a; printf '\\nhidden\\n';"
            " head -c 1000000 /dev/zero; printf '\\nlast'"};
  o.err = base::Stdio::Pipe;
  auto p = base::Process::Spawn(o);
  ASSERT_TRUE(p.ok());
  std::vector<std::string> lines;
  int tooLong = 0;
  drainLines((*p)->StderrFd(), kMaxLogLine, [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++tooLong; });
  EXPECT_TRUE((*p)->Wait().success());
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(tooLong, 1);

  o.argv = {"sh", "-c", "exec >&2; printf 'a\\n\\nb\\r\\nend'"};
  auto q = base::Process::Spawn(o);
  ASSERT_TRUE(q.ok());
  lines.clear();
  drainLines((*q)->StderrFd(), kMaxLogLine, [&](std::string_view l) { lines.emplace_back(l); }, nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b", "end"}));
  (*q)->Wait();
}

// A read that fails (not the end of the output) ends the reader and reports the error once.
TEST(VideoCommandTest, AFailedReadOfTheErrorOutputIsReported) {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read(2) on it fails: EISDIR
  ASSERT_GE(fd, 0);
  std::vector<std::string> errors;
  int lines = 0;
  drainLines(
      fd, kMaxLogLine, [&](std::string_view) { ++lines; }, nullptr, [&](const std::string& e) { errors.push_back(e); });
  ::close(fd);
  EXPECT_EQ(lines, 0);
  EXPECT_EQ(errors, (std::vector<std::string>{"read: is a directory"}));
}

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VideoCommandTest, CameraProbe) {
  EnvVar cams("SONARCH_FAKE_CAMERAS", "/dev/video0,/dev/video3");
  EXPECT_TRUE(SupportsMJPEG("/dev/video0"));
  EXPECT_TRUE(SupportsMJPEG("/dev/video3"));
  EXPECT_FALSE(SupportsMJPEG("/dev/video9"));  // the real v4l2-ctl: no such device, status 1

  const std::string bin = WorkDir() + "/probe-bin";
  ASSERT_FALSE(base::MkdirAll(bin));
  {
    EnvVar path("PATH", bin);  // no v4l2-ctl at all
    EXPECT_FALSE(SupportsMJPEG("/dev/video0"));
  }
  // A tool that hangs after naming MJPG: the probe gives up after its time-out and answers false.
  std::ofstream(bin + "/v4l2-ctl") << "#!/bin/sh\necho \"'MJPG'\"\nexec sleep 60\n";
  ::chmod((bin + "/v4l2-ctl").c_str(), 0755);
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.cameraProbeTimeout = 300ms; });
  {
    EnvVar path("PATH", bin + ":/usr/bin:/bin");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SupportsMJPEG("/dev/video0"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

class VideoChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetShutdownForTest();
    hand.install();
    dir = WorkDir() + "/video";
    EXPECT_FALSE(database::GetDB()->SetSetting("recordings_dir", ""));
  }
  void TearDown() override {
    SetRecordingCompletedCallback(nullptr);
    ResetShutdownForTest();
  }
  std::shared_ptr<Channel> make(const std::string& type, const std::string& camera, int duration, bool autoRestart) {
    id = NewID("v");
    auto c = NewChannel(id, "Cam " + id, "default", duration, 8000, 1, "economy", autoRestart, dir);
    database::ChannelConfigDB v = c->Info();
    v.ChannelType = type;
    v.VideoDevice = camera;
    c->SetVideoSettings(v);
    c->SetSMBFolder("f-" + id);
    return c;
  }
  std::string channelDir() const { return dir + "/" + id; }
  // A camera path that exists (the audio+video start looks it up), for the ffmpeg stand-in to serve.
  static std::string standInCamera() {
    const std::string cam = WorkDir() + "/camera-node";
    std::ofstream(cam).flush();
    return cam;
  }

  HandOffs hand;
  std::string dir;
  std::string id;
  EnvVar cams{"SONARCH_FAKE_CAMERAS", "/dev/video0"};
};

// Two-second files with auto-restart: each file is handed on once, its row completed with its size,
// and the stop from outside is final and leaves no ffmpeg running.
TEST_F(VideoChannelTest, VideoFilesFollowEachOtherAndTheStopIsFinal) {
  auto c = make("video", "/dev/video0", 2, true);
  // What the store says about a file when it is handed on.
  std::mutex mu;
  std::map<std::string, std::string> statusAtHandOff;
  SetRecordingCompletedCallback([&](const std::string& name, const std::string& path, const std::string&) {
    std::string status = "no row";
    for (const auto& r : Rows(id)) {
      if (r.FilePath == path) status = r.Status;
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      statusAtHandOff[name] = status;
    }
    std::lock_guard<std::mutex> lk(hand.mu);
    hand.calls.push_back({name, path, "", FileSize(path)});
  });
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  EXPECT_EQ(DesiredState(id), "true");
  EXPECT_EQ(c->StartRecording(dir, nullptr).message(), "recording already in progress");
  ASSERT_TRUE(Eventually([&] { return hand.get().size() >= 2; }, 90s));
  const int pid = c->PidForTest();
  c->StopRecording();
  EXPECT_FALSE(c->IsRecording());
  EXPECT_EQ(DesiredState(id), "false");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); }));

  const auto files = FilesIn(channelDir());
  const auto rows = Rows(id);
  ASSERT_EQ(rows.size(), files.size());
  EXPECT_EQ(hand.countByPath().size(), files.size());
  for (const auto& [path, n] : hand.countByPath()) EXPECT_EQ(n, 1) << path;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [name, status] : statusAtHandOff) EXPECT_EQ(status, "completed") << name;
  }
  for (const auto& r : rows) {
    EXPECT_EQ(r.Status, "completed") << r.Filename;
    EXPECT_EQ(r.Size, FileSize(r.FilePath)) << r.Filename;
    EXPECT_GT(r.Size, 0);
  }
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(FilesIn(channelDir()).size(), files.size()) << "no file after the stop";
  // Every file but the last was ended by its timer (the last one too when the stop came in the gap).
  const int timers = CountLog("Timer triggered for video channel " + id + " after 2 seconds");
  EXPECT_GE(timers, static_cast<int>(files.size()) - 1);
  EXPECT_LE(timers, static_cast<int>(files.size()));
}

// The next file cannot start (the channel directory became a file): the failure is logged and the
// desired state follows the idle channel.
TEST_F(VideoChannelTest, AFailedVideoAutoRestartIsLoggedAndStored) {
  auto c = make("video", "/dev/video0", 2, true);
  ASSERT_FALSE(c->StartRecording(dir, nullptr));
  ASSERT_TRUE(Eventually([&] { return FileSize(channelDir() + "/" + c->CurrentFile()) > 0; }, 30s));
  ASSERT_EQ(::rename(channelDir().c_str(), (channelDir() + ".moved").c_str()), 0);
  std::ofstream(channelDir()) << "in the way";
  ASSERT_TRUE(
      WaitForLog("Auto-restart failed for video channel " + id + ": cannot create channel directory: ", 1, 60s));
  EXPECT_GE(CountLog("ERROR: Video file not found: " + channelDir() + "/"), 1);
  EXPECT_FALSE(c->IsRecording());
  EXPECT_EQ(DesiredState(id), "false");
}

// The start's log line and its event entry come in each kind's own order; a file that is empty at
// its stop gets its row completed without size and duration.
TEST_F(VideoChannelTest, StartOrderAndAnEmptyFileAtTheStop) {
  const std::string cam = standInCamera();
  EnvVar cams("SONARCH_FAKE_CAMERAS", cam);
  for (const std::string type : {"video", "both"}) {
    auto c = make(type, cam, 3600, false);
    ClearLog();
    ASSERT_FALSE(c->StartRecording(dir, nullptr)) << type;
    const bool both = type == "both";
    const std::string line = both ? "✅ Both (audio+video) recording started on channel " + id + ": "
                                  : "✅ Video recording started on channel " + id + ": ";
    const std::string entry =
        std::string(both ? "Запись: АУДИО+ВИДЕО НАЧАЛО" : "Запись: ВИДЕО НАЧАЛО") + " | Канал: " + id;
    int lineAt = -1, entryAt = -1;
    const auto log = LogLines();
    for (int i = 0; i < static_cast<int>(log.size()); ++i) {
      if (lineAt < 0 && log[i].find(line) != std::string::npos) lineAt = i;
      if (entryAt < 0 && log[i].find(entry) != std::string::npos) entryAt = i;
    }
    ASSERT_GE(lineAt, 0) << type;
    ASSERT_GE(entryAt, 0) << type;
    EXPECT_EQ(entryAt < lineAt, both) << type << ": audio+video writes its entry first, video its line";

    const std::string path = channelDir() + "/" + c->CurrentFile();
    ASSERT_TRUE(Eventually([&] { return FileSize(path) > 0; }, 30s)) << type;
    if (!both) {
      c->StopRecording();
      continue;  // its second pass (faststart) writes the file anew by its name
    }
    // The program writes on into the file it opened; the path now holds an empty one.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path).flush();
    c->StopRecording();
    const auto rows = Rows(id);
    ASSERT_EQ(rows.size(), 1u) << type;
    EXPECT_EQ(rows[0].Status, "completed") << type;
    EXPECT_EQ(rows[0].Size, 0) << type;
    EXPECT_EQ(rows[0].Duration, 0) << type << ": no duration for an empty file";
    EXPECT_TRUE(hand.get().empty() || hand.get().back().path != path) << type << ": an empty file is not handed on";
  }
}

// A capture program that cannot be started: the start answers with the spawn's own text (read
// through the error kept in the result), the channel stays idle and stores no desired state.
TEST_F(VideoChannelTest, CaptureProgramsThatCannotStart) {
  const std::string bin = WorkDir() + "/" + NewID("bin");
  ASSERT_FALSE(base::MkdirAll(bin + "/empty"));
  ASSERT_FALSE(base::MkdirAll(bin + "/broken"));
  {
    std::ofstream(bin + "/broken/ffmpeg") << "\x7f"
                                             "ELF but not really";
    std::ofstream(bin + "/broken/arecord") << "\x7f"
                                              "ELF but not really";
  }
  ::chmod((bin + "/broken/ffmpeg").c_str(), 0755);
  ::chmod((bin + "/broken/arecord").c_str(), 0755);
  struct Case {
    std::string type, path, message;
    bool row;  // audio writes its row before the program starts
  } cases[] = {
      {"audio", "empty", "error starting recording: exec: \"arecord\": executable file not found in $PATH", true},
      {"audio", "broken", "error starting recording: exec: \"arecord\": Exec format error", true},
      {"video", "empty", "ffmpeg not installed", false},
      {"video", "broken", "error starting video recording: exec: \"ffmpeg\": Exec format error", false},
      {"both", "empty", "ffmpeg not installed. Install: sudo apt install ffmpeg", false},
      {"both", "broken", "error starting both recording: exec: \"ffmpeg\": Exec format error", false},
  };
  const std::string cam = standInCamera();
  for (const auto& k : cases) {
    auto c = make(k.type, cam, 5, false);
    base::Error err;
    {
      EnvVar path("PATH", bin + "/" + k.path);
      err = c->StartRecording(dir, nullptr);
    }
    EXPECT_EQ(err.message(), k.message) << k.type << " " << k.path;
    EXPECT_FALSE(c->IsRecording());
    EXPECT_EQ(c->PidForTest(), 0);
    EXPECT_EQ(Rows(id).size(), k.row ? 1u : 0u) << k.type << " " << k.path;
    EXPECT_EQ(DesiredState(id), "");
  }
}

TEST_F(VideoChannelTest, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string type, camera, message;
  };
  for (const Case& k : {Case{"video", "", "video device not specified"}, Case{"both", "", "video device not specified"},
                        Case{"both", "/dev/video-absent", "video device /dev/video-absent does not exist"}}) {
    auto c = make(k.type, k.camera, 5, false);
    EXPECT_EQ(c->StartRecording(dir, nullptr).message(), k.message);
    EXPECT_FALSE(c->IsRecording());
    EXPECT_TRUE(Rows(id).empty());
    EXPECT_EQ(DesiredState(id), "");
    struct stat st {};
    EXPECT_NE(::stat(channelDir().c_str(), &st), 0) << "no directory for " << k.type;
  }
}

class MixerTest : public VideoChannelTest {};

TEST_F(MixerTest, RefusalsAndTheShutdownStopOfEveryMix) {
  VideoMixer* m = GetVideoMixer();
  auto audio = make("audio", "", 3600, false);
  EXPECT_EQ(m->StartMixRecording(id, "/dev/video0", audio, 640, 480, 15, 1000, 0).message(),
            "audio recording is not active");
  EXPECT_EQ(m->StopMixRecording(id).message(), "no active mix");
  ASSERT_FALSE(audio->StartRecording(dir, nullptr));
  ASSERT_FALSE(m->StartMixRecording(id, "/dev/video0", audio, 640, 480, 15, 1000, 0));
  EXPECT_EQ(m->StartMixRecording(id, "/dev/video0", audio, 640, 480, 15, 1000, 0).message(),
            "video mix already active");
  const base::Json status = m->GetMixStatus(id);
  const std::string path = channelDir() + "/videos/" + status["output_file"].get<std::string>();
  ASSERT_TRUE(Eventually([&] { return FileSize(path) > 20000; }, 60s));

  // The mix is not tied to the channel: it goes on after the channel's recording has stopped.
  audio->StopRecording();
  const int64_t before = FileSize(path);
  ASSERT_TRUE(Eventually([&] { return FileSize(path) > before; }, 30s));
  EXPECT_EQ(m->GetMixStatus(id)["active"], true);

  BeginShutdown();
  EXPECT_EQ(m->StartMixRecording("other", "/dev/video0", audio, 640, 480, 15, 1000, 0).message(),
            "recording engine is shutting down");
  m->StopAllMixes();
  EXPECT_EQ(m->GetMixStatus(id), base::Json({{"active", false}}));
  auto probe = base::RunWithTimeout(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path}, 60s, false);
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(probe->status.success());
  EXPECT_EQ(probe->output, "h264\naac\n");
}

}  // namespace
}  // namespace sonarch::recorder
