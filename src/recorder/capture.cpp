// Starting recordings: the common entry, the audio capture with arecord, the reader of the program's
// error output, the waiter, the file-length timer and the auto-restart.

#include <unistd.h>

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

const char* kRestartCancelled = "auto-restart cancelled";

std::string joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

std::vector<std::string> getAudioCommand(const std::string& device, int sampleRate, int channels,
                                         const std::string& format, const std::string& path) {
  std::vector<std::string> args{"-D", device.empty() ? std::string("default") : device};
  if (sampleRate > 0) {
    args.push_back("-r");
    args.push_back(std::to_string(sampleRate));
  }
  args.push_back("-c");
  args.push_back(std::to_string(channels));
  args.push_back("-f");
  args.push_back(format == "economy" ? "U8" : "S16_LE");
  args.push_back("-t");
  args.push_back("wav");
  args.push_back(path);
  Logf("Record command: arecord {}", base::FormatList(args));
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
    restartAfter_.reset();
  }
  if (ShuttingDown()) return base::Error("recording engine is shutting down");
  base::Error err = f_.IsRecording ? base::Error("recording already in progress") : startLocked(dir, check);
  // The file gap kept the state "true"; a failed next file stores what the channel really does.
  if (err && restartOf) saveStateLocked();
  return err;
}

base::Error Channel::startLocked(const std::string& dir, const DeviceCheckFunc& check) {
  if (f_.ChannelType == "both") return startBothRecording(dir, check);
  if (f_.ChannelType == "video") return startVideoRecording(dir);
  return startAudioRecording(dir, check);
}

base::Error Channel::startAudioRecording(const std::string& dirArg, const DeviceCheckFunc& check) {
  Logf("Starting audio recording on channel {}", id_);
  database::DB* db = database::GetDB();

  std::string baseDir = dirArg;
  if (auto stored = db->GetSetting("recordings_dir"); stored.ok() && !stored->empty()) baseDir = *stored;

  const base::Time startedAt = base::Now();
  const std::string channelDir = baseDir + "/" + id_;
  if (base::Error err = base::MkdirAll(channelDir)) {
    Logf("Error creating channel directory {}: {}", channelDir, err);
    return base::Errorf("cannot create channel directory: {}", err);
  }
  const std::string fileName = uniqueFileName(channelDir, startedAt, false);
  const std::string path = channelDir + "/" + fileName;

  database::RecordingDB row = newRecordingRow(id_, fileName, path, f_.SMBFolder, startedAt);
  row.SampleRate = f_.SampleRate;
  row.Channels = f_.Channels;
  row.Format = f_.Format;
  int64_t rowID = 0;
  if (base::Error err = db->CreateRecording(row)) {
    Logf("Warning: Failed to save recording to DB: {}", err);
  } else {
    rowID = row.ID;
  }
  logger::AddRecording(id_, fileName, 0, 0, "НАЧАЛО");

  if (check) {
    auto [ok, message] = check(f_.Device);
    if (!ok) return base::Errorf("device {} not working: {}", f_.Device, message);
  }

  Logf("Starting recording on channel {}: device={}, sample_rate={}, channels={}, format={}, file={}", id_, f_.Device,
       f_.SampleRate, f_.Channels, f_.Format, path);

  // This recording's own once-guard, stop signal and cancel token; a stop still running on the
  // previous recording keeps its own.
  auto rec = std::make_shared<Recording>();
  rec->kind = "audio";
  rec->fileName = fileName;
  rec->startedAt = startedAt;
  rec->rowID = rowID;
  rec->dirArg = dirArg;
  rec->check = check;
  rec->hasToken = true;
  std::shared_ptr<Recording> previous = rec_;
  rec_ = rec;

  rec->args = getAudioCommand(f_.Device, f_.SampleRate, f_.Channels, f_.Format, path);
  Logf("Record command: {}", joinArgs(rec->args));

  base::SpawnOptions opts = base::CaptureSpawnOptions(rec->args);
  opts.out = base::Stdio::Null;
  opts.err = base::Stdio::Pipe;
  auto spawned = base::Process::Spawn(opts);
  if (!spawned.ok()) {
    const std::string& msg = spawned.error().message();
    if (spawned.error().is(base::ErrorKind::Pipe)) return base::Errorf("error creating stderr pipe: {}", msg);
    return base::Errorf("error starting recording: {}", msg);
  }
  rec->proc = *spawned;
  rec->started = true;

  f_.IsRecording = true;
  f_.CurrentFile = fileName;
  publishLocked();
  saveStateLocked();

  if (previous && previous->timer) {
    previous->timer->Stop();
    previous->timer.reset();
  }
  armFileTimer(rec, f_.Duration);
  startReaderAndWaiter(rec);
  return base::NoError();
}

void Channel::armFileTimer(const std::shared_ptr<Recording>& rec, int seconds) {
  std::weak_ptr<Channel> weakSelf = weak_from_this();
  std::weak_ptr<Recording> weakRec = rec;
  rec->timer = base::AfterFunc(std::chrono::seconds(seconds), [weakSelf, weakRec] {
    auto self = weakSelf.lock();
    auto r = weakRec.lock();
    if (self && r) self->onFileEnd(r);
  });
}

void Channel::startReaderAndWaiter(const std::shared_ptr<Recording>& rec) {
  std::shared_ptr<Channel> self = shared_from_this();
  std::shared_ptr<base::Process> proc = rec->proc;

  startTask([self, rec, proc] {
    char buf[256];
    const int fd = proc->StderrFd();
    while (fd >= 0) {
      if (rec->stopRaised.load() || rec->cancelled.load()) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view text(buf, static_cast<size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      Logf("arecord stderr ({}): {}", self->id_, base::EscapeForLog(text));
    }
    proc->CloseStderr();
  });

  startTask([self, rec, proc] {
    const base::ExitStatus st = proc->Wait();
    Logf("Recording process for channel {} finished: {}", self->id_, st.str());
    self->clearAfterEarlyExit(rec);
  });
}

void Channel::clearAfterEarlyExit(const std::shared_ptr<Recording>& rec) {
  std::unique_lock<std::shared_mutex> lk(mu_);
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

  const std::string& kind = rec->kind;
  Logf(fmt::runtime(kind == "video"  ? "Timer triggered for video channel {} after {} seconds"
                    : kind == "both" ? "Timer triggered for both channel {} after {} seconds"
                                     : "Timer triggered for channel {} after {} seconds"),
       id_, GetDuration());
  if (!runStop(rec, StopMode::FileEnd)) return;  // a stop from outside ended it: that stop is final
  if (kind == "video") videoFileEndCheck(*rec);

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

  if (kind == "audio") Logf("Auto-restarting recording for channel {}", id_);
  if (kind == "both") Logf("Auto-restarting both recording for channel {}", id_);
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    cv_.wait_for(lk, optimization::GetTimings().autoRestartDelay,
                 [&] { return restartAfter_ != rec || ShuttingDown(); });
  }
  base::Error err = startRecordingImpl(rec->dirArg, rec->check, rec);
  if (!err) return;
  if (err.message() == kRestartCancelled) return;  // the stop that cancelled it stored the state
  Logf(fmt::runtime(kind == "video"  ? "Auto-restart failed for video channel {}: {}"
                    : kind == "both" ? "Auto-restart failed for both channel {}: {}"
                                     : "Auto-restart failed for channel {}: {}"),
       id_, err);
}

}  // namespace sonarch::recorder
