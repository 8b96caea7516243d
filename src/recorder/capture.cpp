// Starting recordings: the one starter for every kind of capture and the table of what differs
// between the kinds, the audio capture's argument list and error reader, the waiter, the file-length
// timer and the auto-restart.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

// onFileEnd recognises a cancelled restart by comparing the error's message with this text, so the
// place that returns it and the place that tests it must share this constant.
const char* kRestartCancelled = "auto-restart cancelled";

// For log lines only: nothing is quoted, so the space inside an audio file name looks like a gap
// between two arguments. The program itself is started from the vector.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

std::vector<std::string> withoutProgram(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + 1, args.end());
}

std::vector<std::string> audioCommand(const ChannelInfo& c, const std::string& path) {
  std::vector<std::string> args = getAudioCommand(c.Device, c.SampleRate, c.Channels, c.Format, path);
  Logf("Record command: {}", joinArgs(args));
  return args;
}

std::vector<std::string> videoCommand(const ChannelInfo& c, const std::string& path) {
  std::vector<std::string> args = getVideoCommand(c.VideoDevice, path);
  Logf("Video command: ffmpeg {}", base::FormatList(withoutProgram(args)));
  return args;
}

std::vector<std::string> bothCommand(const ChannelInfo& c, const std::string& path) {
  std::vector<std::string> args = getBothCommand(c.VideoDevice, c.Device, path);
  Logf("FFmpeg command: ffmpeg {}", base::FormatList(withoutProgram(args)));
  return args;
}

const CaptureTraits kAudio{
    .kind = CaptureKind::Audio,
    .startingLog = "Starting audio recording on channel {}",
    .notInstalled = nullptr,
    .cameraMustExist = false,
    .rowFirst = true,
    .rowWarning = "Warning: Failed to save recording to DB: {}",
    .command = audioCommand,
    .startFailed = "error starting recording: {}",
    .readStdout = false,
    .readErrors = readArecordErrors,
    .finishedLog = "Recording process for channel {} finished: {}",
    .logsFinalSize = false,
    .startAction = "НАЧАЛО",
    .startedLog = nullptr,
    .entryBeforeStartedLog = false,
    .timerLog = "Timer triggered for channel {} after {} seconds",
    .restartLog = "Auto-restarting recording for channel {}",
    .restartFailedLog = "Auto-restart failed for channel {}: {}",
    .checksFileEnd = false,
    .wav = true,
    .endAction = "ЗАВЕРШЕНА",
};

const CaptureTraits kVideo{
    .kind = CaptureKind::Video,
    .startingLog = "Starting video-only recording on channel {}",
    .notInstalled = "ffmpeg not installed",
    .cameraMustExist = false,
    .rowFirst = false,
    .rowWarning = "Warning: Failed to save video recording to DB: {}",
    .command = videoCommand,
    .startFailed = "error starting video recording: {}",
    .readStdout = true,
    .readErrors = readFFmpegErrors,
    .finishedLog = "Video recording process for channel {} finished: {}",
    .logsFinalSize = true,
    .startAction = "ВИДЕО НАЧАЛО",
    .startedLog = "✅ Video recording started on channel {}: {}",
    .entryBeforeStartedLog = false,
    .timerLog = "Timer triggered for video channel {} after {} seconds",
    .restartLog = nullptr,
    .restartFailedLog = "Auto-restart failed for video channel {}: {}",
    .checksFileEnd = true,
    .wav = false,
    .endAction = nullptr,
};

const CaptureTraits kBoth{
    .kind = CaptureKind::Both,
    .startingLog = "Starting both (audio+video) recording on channel {}",
    .notInstalled = "ffmpeg not installed. Install: sudo apt install ffmpeg",
    .cameraMustExist = true,
    .rowFirst = false,
    .rowWarning = "Warning: Failed to save recording to DB: {}",
    .command = bothCommand,
    .startFailed = "error starting both recording: {}",
    .readStdout = false,
    .readErrors = readFFmpegErrorsQuiet,
    .finishedLog = "Both recording process for channel {} finished: {}",
    .logsFinalSize = false,
    .startAction = "АУДИО+ВИДЕО НАЧАЛО",
    .startedLog = "✅ Both (audio+video) recording started on channel {}: {}",
    .entryBeforeStartedLog = true,
    .timerLog = "Timer triggered for both channel {} after {} seconds",
    .restartLog = "Auto-restarting both recording for channel {}",
    .restartFailedLog = "Auto-restart failed for both channel {}: {}",
    .checksFileEnd = false,
    .wav = false,
    .endAction = "АУДИО+ВИДЕО ЗАВЕРШЕНА",
};

// The row of the file just started; its id, or 0 when the store refused it (logged).
int64_t createRow(const CaptureTraits& k, database::RecordingDB& row) {
  if (base::Error err = database::GetDB()->CreateRecording(row)) {
    Logf(fmt::runtime(k.rowWarning), err);
    return 0;
  }
  return row.ID;
}

}  // namespace

const CaptureTraits& captureTraits(CaptureKind kind) {
  switch (kind) {
    case CaptureKind::Video:
      return kVideo;
    case CaptureKind::Both:
      return kBoth;
    case CaptureKind::Audio:
    case CaptureKind::Mix:
      break;
  }
  return kAudio;
}

void readArecordErrors(const std::string& id, const Recording& rec, base::Process& proc) {
  char buf[256];
  const int fd = proc.StderrFd();
  while (fd >= 0) {
    if (rec.stopRaised.load() || rec.cancelled.load()) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    Logf("arecord stderr ({}): {}", id, base::EscapeForLog(text));
  }
}

// An empty device, rate 44100, 2 channels and format "economy" give: arecord -D default -r 44100
// -c 2 -f U8 -t wav, then the path.
std::vector<std::string> getAudioCommand(const std::string& device, int sampleRate, int channels,
                                         const std::string& format, const std::string& path) {
  std::vector<std::string> args{"-D", device.empty() ? std::string("default") : device};
  // A rate of zero or less leaves "-r" out and arecord falls back to its own default; the channel
  // count has no such test and is passed as it is.
  if (sampleRate > 0) {
    args.push_back("-r");
    args.push_back(std::to_string(sampleRate));
  }
  args.push_back("-c");
  args.push_back(std::to_string(channels));
  args.push_back("-f");
  // Every format name except "economy", the empty one included, records signed 16-bit samples.
  args.push_back(format == "economy" ? "U8" : "S16_LE");
  args.push_back("-t");
  args.push_back("wav");
  args.push_back(path);
  Logf("Record command: arecord {}", base::FormatList(args));
  // Added after the log line, whose text already names the program.
  args.insert(args.begin(), "arecord");
  return args;
}

base::Error Channel::StartRecording(const std::string& dir, const DeviceCheckFunc& check) {
  return startRecordingImpl(dir, check, nullptr);
}

base::Error Channel::startRecordingImpl(const std::string& dir, const DeviceCheckFunc& check,
                                        const std::shared_ptr<Recording>& restartOf) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (restartOf) {
    // The next file of an auto-restart starts only if no stop from outside came in the pause.
    if (restartAfter_ != restartOf) return base::Error(kRestartCancelled);
    // Cleared before the start because saveStateLocked counts a pending restart as recording: left
    // set, a failed next file would still be stored as "true".
    restartAfter_.reset();
  }
  if (ShuttingDown()) return base::Error("recording engine is shutting down");
  // If a start from outside took the channel during the pause, the due next file finds IsRecording
  // set and ends here with an error, leaving the running recording alone.
  base::Error err = f_.IsRecording ? base::Error("recording already in progress") : startLocked(dir, check);
  // The file gap kept the state "true"; a failed next file stores what the channel really does.
  if (err && restartOf) saveStateLocked();
  return err;
}

base::Error Channel::startLocked(const std::string& dirArg, const DeviceCheckFunc& check) {
  const CaptureTraits& k = captureTraits(ParseCaptureKind(f_.ChannelType));
  Logf(fmt::runtime(k.startingLog), id_);
  if (k.notInstalled && !base::LookPath("ffmpeg").ok()) return base::Error(k.notInstalled);
  if (CapturesVideo(k.kind) && f_.VideoDevice.empty()) return base::Error("video device not specified");
  if (k.cameraMustExist) {
    struct stat st {};
    if (::stat(f_.VideoDevice.c_str(), &st) != 0 && errno == ENOENT) {
      return base::Errorf("video device {} does not exist", f_.VideoDevice);
    }
  }
  database::DB* db = database::GetDB();

  std::string baseDir = dirArg;
  if (k.rowFirst) {
    if (auto stored = db->GetSetting("recordings_dir"); stored.ok() && !stored->empty()) baseDir = *stored;
  }

  const base::Time startedAt = base::Now();
  const std::string channelDir = baseDir + "/" + id_;
  if (base::Error err = base::MkdirAll(channelDir)) {
    if (k.rowFirst) Logf("Error creating channel directory {}: {}", channelDir, err);
    return base::Errorf("cannot create channel directory: {}", err);
  }
  const std::string fileName = uniqueFileName(channelDir, startedAt, k.kind);
  const std::string path = channelDir + "/" + fileName;

  database::RecordingDB row = newRecordingRow(id_, fileName, path, f_.SMBFolder, startedAt);
  if (k.wav) {
    row.SampleRate = f_.SampleRate;
    row.Channels = f_.Channels;
    row.Format = f_.Format;
  }
  int64_t rowID = 0;
  if (k.rowFirst) {
    rowID = createRow(k, row);
    logger::AddRecording(id_, fileName, 0, 0, k.startAction);
    if (check) {
      auto [ok, message] = check(f_.Device);
      if (!ok) return base::Errorf("device {} not working: {}", f_.Device, message);
    }
    Logf("Starting recording on channel {}: device={}, sample_rate={}, channels={}, format={}, file={}", id_, f_.Device,
         f_.SampleRate, f_.Channels, f_.Format, path);
  }

  // This recording's own once-guard, stop signal and cancel token; a stop still running on the
  // previous recording keeps its own.
  auto rec = std::make_shared<Recording>();
  rec->kind = k.kind;
  rec->fileName = fileName;
  rec->startedAt = startedAt;
  rec->rowID = rowID;
  rec->dirArg = dirArg;
  rec->check = check;  // the auto-restart hands it on
  rec->hasToken = true;
  std::shared_ptr<Recording> previous = rec_;
  rec_ = rec;

  rec->args = k.command(f_, path);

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
  startReadersAndWaiter(rec, k);

  if (!k.rowFirst) rec->rowID = createRow(k, row);
  saveStateLocked();

  if (previous && previous->timer) {
    previous->timer->Stop();
    previous->timer.reset();
  }
  armFileTimer(rec, f_.Duration);
  if (!k.rowFirst) {
    if (k.entryBeforeStartedLog) logger::AddRecording(id_, fileName, f_.Duration, 0, k.startAction);
    Logf(fmt::runtime(k.startedLog), id_, path);
    if (!k.entryBeforeStartedLog) logger::AddRecording(id_, fileName, f_.Duration, 0, k.startAction);
  }
  return base::NoError();
}

// The recording owns its timer, so a strong pointer to it in the callback would form a cycle and
// keep both alive. Once locked, the two pointers hold channel and recording until onFileEnd
// returns.
void Channel::armFileTimer(const std::shared_ptr<Recording>& rec, int seconds) {
  std::weak_ptr<Channel> weakSelf = weak_from_this();
  std::weak_ptr<Recording> weakRec = rec;
  rec->timer = base::AfterFunc(std::chrono::seconds(seconds), [weakSelf, weakRec] {
    auto self = weakSelf.lock();
    auto r = weakRec.lock();
    if (self && r) self->onFileEnd(r);
  });
}

void Channel::startReadersAndWaiter(const std::shared_ptr<Recording>& rec, const CaptureTraits& k) {
  std::shared_ptr<Channel> self = shared_from_this();
  std::shared_ptr<base::Process> proc = rec->proc;

  startTask([self, rec, proc, read = k.readErrors] {
    read(self->id_, *rec, *proc);
    proc->CloseStderr();
  });

  if (proc->StdoutFd() >= 0) {
    startTask([rec, proc] {
      readFFmpegOutput(*rec, *proc);
      proc->CloseStdout();
    });
  }

  startTask([self, rec, proc, traits = &k] {
    const base::ExitStatus st = proc->Wait();
    Logf(fmt::runtime(traits->finishedLog), self->id_, st.str());
    if (traits->logsFinalSize) {
      struct stat sb {};
      if (::stat(rec->args.back().c_str(), &sb) == 0) Logf("Final video file size: {} bytes", sb.st_size);
    }
    self->clearAfterEarlyExit(rec);
  });
}

void Channel::clearAfterEarlyExit(const std::shared_ptr<Recording>& rec) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  // Without the first test, a late waiter of an old recording would mark its successor idle; once
  // a stop has begun, the stop sequence owns these fields.
  if (rec_ == rec && f_.IsRecording && !rec->stopBegun) {
    // Ended before its time: idle now; the file-length timer still ends the file at its time.
    f_.IsRecording = false;
    f_.CurrentFile.clear();
    publishLocked();
    saveStateLocked();
  }
}

void Channel::onFileEnd(const std::shared_ptr<Recording>& rec) {
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    ++fileEndsRunning_;
  }
  struct Done {
    Channel* c;
    ~Done() {
      {
        std::unique_lock<std::shared_mutex> lk(c->mu_);
        --c->fileEndsRunning_;
      }
      c->cv_.notify_all();
    }
  } done{this};

  const CaptureTraits& k = captureTraits(rec->kind);
  Logf(fmt::runtime(k.timerLog), id_, GetDuration());
  if (!runStop(rec, StopMode::FileEnd)) return;  // a stop from outside ended it: that stop is final
  if (k.checksFileEnd) checkVideoFile(*rec);

  // The auto-restart setting as it stands after the hand-off and the row: a save during a long
  // upload decides whether the next file comes.
  bool planned;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    planned = rec_ == rec && f_.AutoRestart && !rec->finalStop && !ShuttingDown();
    if (planned != (restartAfter_ == rec)) {
      if (planned) {
        restartAfter_ = rec;
      } else {
        restartAfter_.reset();
      }
      saveStateLocked();
    }
  }
  if (!planned) return;

  if (k.restartLog) Logf(fmt::runtime(k.restartLog), id_);
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    cv_.wait_for(lk, optimization::GetTimings().autoRestartDelay,
                 [&] { return restartAfter_ != rec || ShuttingDown(); });
  }
  base::Error err = startRecordingImpl(rec->dirArg, rec->check, rec);
  if (!err) return;
  if (err.message() == kRestartCancelled) return;  // the stop that cancelled it stored the state
  Logf(fmt::runtime(k.restartFailedLog), id_, err);
}

}  // namespace sonarch::recorder
