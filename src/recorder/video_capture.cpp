// Video and audio+video capture with ffmpeg: the starts, the readers of its output, the waiter, what
// the file end adds for these kinds, and the camera probe.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/vformat.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "recorder/channel.h"
#include "recorder/recording.h"

namespace sonarch::recorder {

using base::Logf;

namespace {

// The camera as every recording capture reads it, and the encoder settings.
const std::vector<std::string> kCameraInput{"-f", "v4l2", "-input_format", "mjpeg", "-framerate", "15",
                                            "-video_size", "640x480", "-i"};
const std::vector<std::string> kVideoEncoder{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23",
                                             "-pix_fmt", "yuv420p"};

// What differs between the two ffmpeg captures: texts and the standard-output reader.
struct FFmpegKind {
  const char* kind;
  const char* notInstalled;
  const char* commandLog;
  const char* startFailed;
  const char* rowWarning;
  const char* startAction;
  const char* startedLog;
  const char* finishedLog;
  bool readStdout;
};

const FFmpegKind kVideo{"video",
                        "ffmpeg not installed",
                        "Video command: ffmpeg {}",
                        "error starting video recording: {}",
                        "Warning: Failed to save video recording to DB: {}",
                        "ВИДЕО НАЧАЛО",
                        "✅ Video recording started on channel {}: {}",
                        "Video recording process for channel {} finished: {}",
                        true};
const FFmpegKind kBoth{"both",
                       "ffmpeg not installed. Install: sudo apt install ffmpeg",
                       "FFmpeg command: ffmpeg {}",
                       "error starting both recording: {}",
                       "Warning: Failed to save recording to DB: {}",
                       "АУДИО+ВИДЕО НАЧАЛО",
                       "✅ Both (audio+video) recording started on channel {}: {}",
                       "Both recording process for channel {} finished: {}",
                       false};

std::vector<std::string> withoutProgram(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + 1, args.end());
}

}  // namespace

std::vector<std::string> getVideoCommand(const std::string& videoDevice, const std::string& path) {
  std::vector<std::string> args{"ffmpeg"};
  args.insert(args.end(), kCameraInput.begin(), kCameraInput.end());
  args.push_back(videoDevice);
  args.insert(args.end(), kVideoEncoder.begin(), kVideoEncoder.end());
  // "-n": an existing file is never overwritten (the name is chosen free; this closes the race).
  for (const char* a : {"-movflags", "+faststart", "-n"}) args.emplace_back(a);
  args.push_back(path);
  return args;
}

std::vector<std::string> getBothCommand(const std::string& videoDevice, const std::string& audioDevice,
                                        const std::string& path) {
  std::vector<std::string> args{"ffmpeg"};
  args.insert(args.end(), kCameraInput.begin(), kCameraInput.end());
  args.push_back(videoDevice);
  args.insert(args.end(), {"-f", "alsa", "-i", audioDevice.empty() ? std::string("default") : audioDevice});
  args.insert(args.end(), kVideoEncoder.begin(), kVideoEncoder.end());
  for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-n"}) args.emplace_back(a);
  args.push_back(path);
  return args;
}

void drainLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& onLine,
                const std::function<void()>& onTooLong, const std::function<void(const std::string&)>& onReadError) {
  std::string pending;
  bool dropping = false;  // after an over-long line: read on to the end, log nothing more
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && onReadError) onReadError(fmt::format("read: {}", base::ErrnoText(errno)));
    if (n <= 0) break;
    if (dropping) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > maxLine) break;
      onLine(line);
    }
    pending.erase(0, start);
    if (pending.size() > maxLine) {
      dropping = true;
      pending.clear();
      pending.shrink_to_fit();
      if (onTooLong) onTooLong();
    }
  }
  if (!dropping && !pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  }
}

bool SupportsMJPEG(const std::string& device) {
  auto run = base::RunWithTimeout({"v4l2-ctl", "-d", device, "--list-formats-ext"},
                                  optimization::GetTimings().cameraProbeTimeout, false);
  if (!run.ok() || run->timedOut || !run->status.success()) return false;
  return run->output.find("JPEG") != std::string::npos || run->output.find("MJPG") != std::string::npos;
}

base::Error Channel::startVideoRecording(const std::string& dir) {
  Logf("Starting video-only recording on channel {}", id_);
  return startFFmpegRecording(dir, nullptr, false);
}

base::Error Channel::startBothRecording(const std::string& dir, const DeviceCheckFunc& check) {
  Logf("Starting both (audio+video) recording on channel {}", id_);
  return startFFmpegRecording(dir, check, true);
}

base::Error Channel::startFFmpegRecording(const std::string& dirArg, const DeviceCheckFunc& check, bool both) {
  const FFmpegKind& k = both ? kBoth : kVideo;
  if (!base::LookPath("ffmpeg").ok()) return base::Error(k.notInstalled);
  if (f_.VideoDevice.empty()) return base::Error("video device not specified");
  if (both) {
    struct stat st {};
    if (::stat(f_.VideoDevice.c_str(), &st) != 0 && errno == ENOENT) {
      return base::Errorf("video device {} does not exist", f_.VideoDevice);
    }
  }

  const base::Time startedAt = base::Now();
  const std::string channelDir = dirArg + "/" + id_;
  if (base::Error err = base::MkdirAll(channelDir)) return base::Errorf("cannot create channel directory: {}", err);
  const std::string fileName = uniqueFileName(channelDir, startedAt, true);
  const std::string path = channelDir + "/" + fileName;

  auto rec = std::make_shared<Recording>();
  rec->kind = k.kind;
  rec->fileName = fileName;
  rec->startedAt = startedAt;
  rec->dirArg = dirArg;
  rec->check = check;  // not called here; the auto-restart hands it on
  rec->hasToken = true;
  std::shared_ptr<Recording> previous = rec_;
  rec_ = rec;

  rec->args = both ? getBothCommand(f_.VideoDevice, f_.Device, path) : getVideoCommand(f_.VideoDevice, path);
  Logf(fmt::runtime(k.commandLog), base::FormatList(withoutProgram(rec->args)));

  base::SpawnOptions opts = base::CaptureSpawnOptions(rec->args);
  opts.out = k.readStdout ? base::Stdio::Pipe : base::Stdio::Null;
  opts.err = base::Stdio::Pipe;
  auto spawned = base::Process::Spawn(opts);
  if (!spawned.ok()) {
    const std::string& msg = spawned.error().message();
    if (spawned.error().is(base::ErrorKind::Pipe)) return base::Errorf("error creating stderr pipe: {}", msg);
    return base::Errorf(fmt::runtime(k.startFailed), msg);
  }
  rec->proc = *spawned;
  rec->started = true;
  f_.IsRecording = true;
  f_.CurrentFile = fileName;
  publishLocked();
  startFFmpegTasks(rec, k.finishedLog);

  database::RecordingDB row = newRecordingRow(id_, fileName, path, f_.SMBFolder, startedAt);
  if (base::Error err = database::GetDB()->CreateRecording(row)) {
    Logf(fmt::runtime(k.rowWarning), err);
  } else {
    rec->rowID = row.ID;
  }
  saveStateLocked();

  if (previous && previous->timer) {
    previous->timer->Stop();
    previous->timer.reset();
  }
  armFileTimer(rec, f_.Duration);
  // The two starts end in opposite orders: video logs its line first, audio+video writes its entry first.
  if (both) logger::AddRecording(id_, fileName, f_.Duration, 0, k.startAction);
  Logf(fmt::runtime(k.startedLog), id_, path);
  if (!both) logger::AddRecording(id_, fileName, f_.Duration, 0, k.startAction);
  return base::NoError();
}

void Channel::startFFmpegTasks(const std::shared_ptr<Recording>& rec, const char* finishedLog) {
  std::shared_ptr<Channel> self = shared_from_this();
  std::shared_ptr<base::Process> proc = rec->proc;
  const bool video = rec->kind == "video";

  // The error output is read to its end whatever it holds, so ffmpeg never blocks on a full pipe.
  startTask([self, proc, video] {
    drainLines(
        proc->StderrFd(), kMaxLogLine,
        [&](std::string_view line) { Logf("ffmpeg ({}): {}", self->id_, base::EscapeForLog(line)); },
        [&] {
          if (video) Logf("ffmpeg scanner error ({}): token too long", self->id_);
        },
        [&](const std::string& err) {
          if (video) Logf("ffmpeg scanner error ({}): {}", self->id_, err);
        });
    proc->CloseStderr();
  });

  if (proc->StdoutFd() >= 0) {
    startTask([rec, proc] {
      char buf[1024];
      while (!rec->cancelled.load()) {
        const ssize_t n = ::read(proc->StdoutFd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        Logf("ffmpeg stdout: {}", base::EscapeForLog(std::string_view(buf, static_cast<size_t>(n))));
      }
      proc->CloseStdout();
    });
  }

  startTask([self, rec, proc, finishedLog, video] {
    const base::ExitStatus st = proc->Wait();
    Logf(fmt::runtime(finishedLog), self->id_, st.str());
    if (video) {
      struct stat sb {};
      if (::stat(rec->args.back().c_str(), &sb) == 0) Logf("Final video file size: {} bytes", sb.st_size);
    }
    self->clearAfterEarlyExit(rec);
  });
}

void Channel::videoFileEndCheck(const Recording& rec) {
  const std::string& path = rec.args.back();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Logf("ERROR: Video file not found: {}", path);
    return;
  }
  Logf("Video file size: {} bytes", st.st_size);
  if (st.st_size < 10000) Logf("WARNING: Video file is too small ({} bytes), recording may have failed", st.st_size);
}

}  // namespace sonarch::recorder
