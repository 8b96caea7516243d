/*
 * Runs at most one ffmpeg per channel that records camera and sound into one file while the
 * channel's own audio recording is active. A start checks its conditions, spawns ffmpeg, enters a
 * session in activeMixes_ and leaves a detached waiter to notice the program's end. A stop signals
 * ffmpeg, waits for the waiter's word within the grace time and removes the session. mu_ guards
 * the map and is held through a whole start or stop, while endMu guards only the ended flag, so
 * the waiter can report while a stop holds mu_.
 */
#include "recorder/video_mixer.h"

#include <signal.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/vformat.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "recorder/channel.h"

namespace sonarch::recorder {

using base::Logf;

std::vector<std::string> getMixCommand(const std::string& videoDevice, int width, int height, int framerate,
                                       int bitrate, int audioOffset, const std::string& path) {
  std::vector<std::string> args{"ffmpeg",
                                "-f",
                                "v4l2",
                                "-input_format",
                                "mjpeg",
                                "-framerate",
                                std::to_string(framerate),
                                "-video_size",
                                fmt::format("{}x{}", width, height),
                                "-i",
                                videoDevice,
                                "-f",
                                "pulse",
                                "-i",
                                "default"};
  // adelay takes milliseconds per audio channel: an offset of 250 gives "adelay=250|250", delaying
  // left and right alike. With 0 the filter is left out.
  if (audioOffset != 0) {
    args.emplace_back("-af");
    args.push_back(fmt::format("adelay={}|{}", audioOffset, audioOffset));
  }
  // The path closes the list, after the options that apply to it; a bitrate of 2000 becomes
  // "2000k".
  args.insert(args.end(), {"-c:v", "libx264", "-b:v", fmt::format("{}k", bitrate), "-c:a", "aac", "-b:a", "128k",
                           "-preset", "ultrafast", "-n", path});
  return args;
}

VideoMixer* GetVideoMixer() {
  static VideoMixer* mixer = new VideoMixer();  // never destroyed: the process ends with _exit
  return mixer;
}

base::Error VideoMixer::StartMixRecording(const std::string& channelID, const std::string& videoDevice,
                                          const std::shared_ptr<Channel>& channel, int width, int height, int framerate,
                                          int bitrate, int audioOffset) {
  // Held exclusively to the end, so two starts for one channel can't both find the map empty and
  // spawn two programs.
  std::unique_lock<std::shared_mutex> lk(mu_);
  // A mix entered now would outlive the shutdown's stop of the mixes.
  if (ShuttingDown()) return base::Error("recording engine is shutting down");
  if (activeMixes_.count(channelID)) return base::Error("video mix already active");
  if (!base::LookPath("ffmpeg").ok()) return base::Error("ffmpeg not installed");
  // The last of the checks; all of them come before the directory and the program, so a refused
  // start leaves nothing behind.
  if (!channel || !channel->IsRecording()) return base::Error("audio recording is not active");

  const std::string dir = channel->GetOutputDir() + "/" + channelID + "/videos";
  (void)base::MkdirAll(dir);  // a failure shows in ffmpeg's start
  // One reading of the clock serves both the file name and StartTime, so the two agree.
  const base::Time now = base::Now();
  const std::string fileName = uniqueFileName(dir, now, CaptureKind::Mix);
  const std::string path = dir + "/" + fileName;

  base::SpawnOptions opts =
      base::CaptureSpawnOptions(getMixCommand(videoDevice, width, height, framerate, bitrate, audioOffset, path));
  Logf("Starting video mix: {}", path);
  auto spawned = base::Process::Spawn(opts);
  // Nothing has been entered in the map yet, so a failed spawn needs no undoing.
  if (!spawned.ok()) return spawned.error();

  auto s = std::make_shared<VideoMixSession>();
  s->ChannelID = channelID;
  s->VideoDevice = videoDevice;
  s->AudioChannel = channel;
  s->OutputPath = path;
  s->OutputFile = fileName;
  s->IsRecording = true;
  s->StartTime = now;
  s->Width = width;
  s->Height = height;
  s->Framerate = framerate;
  s->Bitrate = bitrate;
  s->AudioOffset = audioOffset;
  s->cmd = *spawned;
  activeMixes_[channelID] = s;

  // Holds its own reference to the session, which therefore survives its removal from the map. The
  // end is announced before mu_ is taken: a stop waits for it while holding mu_, and in the
  // reverse order it would sit out the whole grace time.
  auto waiter = [this, s] {
    s->cmd->Wait();
    {
      std::lock_guard<std::mutex> el(s->endMu);
      s->ended = true;
    }
    s->endCv.notify_all();
    std::unique_lock<std::shared_mutex> wl(mu_);
    auto it = activeMixes_.find(s->ChannelID);
    // Compares the session, not just the id: after a stop, a newer mix may stand under the same
    // channel. The entry stays in the map; StopMixRecording removes it.
    if (it != activeMixes_.end() && it->second == s) s->IsRecording = false;
  };
  // Without a thread the stop still ends the program (it waits for the end itself).
  base::SpawnDetached(waiter);

  logger::Add("INFO", "VIDEO", "Синхронная запись запущена | Канал: " + channelID);
  return base::NoError();
}

base::Error VideoMixer::StopMixRecording(const std::string& channelID) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  auto it = activeMixes_.find(channelID);
  if (it == activeMixes_.end()) return base::Error("no active mix");
  std::shared_ptr<VideoMixSession> s = it->second;
  if (!s->stopped) {
    s->stopped = true;
    // SIGTERM lets ffmpeg finish the file; the waiter tells when it has ended.
    (void)s->cmd->Signal(SIGTERM);
    bool ended;
    {
      std::unique_lock<std::mutex> el(s->endMu);
      // The predicate covers a program that ended before the wait began, when the notification is
      // already past.
      ended = s->endCv.wait_for(el, optimization::GetTimings().stopGrace, [&] { return s->ended; });
    }
    // Without a waiter thread ended stays false even after a normal exit, so TryWait asks the
    // process itself before the kill.
    if (!ended && !s->cmd->TryWait()) (void)s->cmd->Signal(SIGKILL);
    s->cancelled = true;
    if (s->timer) s->timer->Stop();
    // Set here because the waiter, once it gets mu_, no longer finds this session in the map and
    // leaves the flag alone.
    s->IsRecording = false;
  }
  activeMixes_.erase(it);
  logger::Add("INFO", "VIDEO", "Синхронная запись остановлена | Канал: " + channelID);
  return base::NoError();
}

// "active" means that a session is in the map, not that ffmpeg still runs: after the program ends
// by itself it stays true until the mix is stopped.
base::Json VideoMixer::GetMixStatus(const std::string& channelID) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = activeMixes_.find(channelID);
  if (it == activeMixes_.end()) return base::Json{{"active", false}};
  const VideoMixSession& s = *it->second;
  return base::Json{{"active", true},
                    {"height", s.Height},
                    {"output_file", s.OutputFile},
                    {"start_time", base::FormatRFC3339(s.StartTime)},
                    {"width", s.Width}};
}

// Stops the mixes one after another, so the waits add up: three programs that ignore SIGTERM take
// about three times stopGrace.
void VideoMixer::StopAllMixes() {
  std::vector<std::string> ids;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    // The ids are copied and the lock released first, because StopMixRecording takes the same
    // mutex exclusively and erases from the map. A mix stopped in between only yields "no active
    // mix", which is ignored.
    for (const auto& [id, s] : activeMixes_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    Logf("Stopping video mix on channel {}", id);
    (void)StopMixRecording(id);
  }
}

}  // namespace sonarch::recorder
