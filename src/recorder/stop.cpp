// The stop sequence: the one way every recording ends, at most once per recording.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/vformat.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "recorder/channel.h"
#include "recorder/recorder.h"
#include "recorder/recording.h"
#include "recorder/wav.h"

namespace sonarch::recorder {

using base::FormatBool;
using base::Logf;

namespace {}  // namespace

void Channel::StopRecording(StopForm form) { stopRecordingIf(form, nullptr); }

bool Channel::StopIfUnwanted(const StoredState& stored) { return stopRecordingIf(StopForm::Ordinary, stored); }

bool Channel::stopRecordingIf(StopForm form, const StoredState& stored) {
  std::shared_ptr<Recording> rec;
  bool cancelledRestart;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (stored) {
      if (!f_.IsRecording && !restartAfter_) return false;
      const std::optional<bool> wanted = stored();
      if (!wanted || *wanted) return false;
    }
    rec = rec_;
    rec->finalStop = true;  // whatever ends this recording, no next file follows it
    cancelledRestart = cancelPendingRestartLocked();
    // The file gap kept the desired state "true"; an ordinary stop ends the channel for good.
    if (cancelledRestart && form == StopForm::Ordinary) saveStateLocked();
  }
  runStop(rec, form == StopForm::Shutdown ? StopMode::Shutdown : StopMode::Ordinary);
  if (cancelledRestart) Logf("Auto-restart cancelled for channel {}", id_);
  return true;
}

bool Channel::cancelPendingRestartLocked() {
  if (!restartAfter_) return false;
  restartAfter_.reset();
  cv_.notify_all();
  return true;
}

bool Channel::runStop(const std::shared_ptr<Recording>& rec, StopMode mode) {
  if (!rec->once.begin()) return false;
  stopSequence(rec, mode);
  rec->once.finish();
  return true;
}

// What the stop sequence carries from one step to the next.
struct Channel::StopTarget {
  std::string path;                     // the recording's file (empty: none known)
  std::string smbFolder;                // where the hand-off sends it
  std::shared_ptr<base::Process> proc;  // the program it ended (null: none ran)
  bool exited = false;                  // the program ended within the grace time
  bool exists = false;                  // the file as measured before the hand-off
  int64_t size = 0;
};

void Channel::stopSequence(const std::shared_ptr<Recording>& rec, StopMode mode) {
  StopTarget t = findStopTarget(rec);
  signalAndWait(rec, t);
  completeStop(rec, mode, t);
  handOff(t);
}

Channel::StopTarget Channel::findStopTarget(const std::shared_ptr<Recording>& rec) {
  Logf("=== STOPPING RECORDING for channel {} ===", id_);

  StopTarget t;
  std::string currentFile, channelType, outputDir;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (rec_ == rec && f_.IsRecording) currentFile = f_.CurrentFile;
    t.smbFolder = f_.SMBFolder;
    channelType = f_.ChannelType;
    outputDir = f_.OutputDir;
  }
  Logf("DEBUG: currentFile={}, smbFolder={}, channelType={}", currentFile, t.smbFolder, channelType);

  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (rec->started) {
      for (const auto& a : rec->args) {
        if (a.ends_with(".wav") || a.ends_with(".mp4") || a.ends_with(".mkv")) {
          t.path = a;
          break;
        }
      }
    }
    if (t.path.empty() && !currentFile.empty()) {
      std::string dir = outputDir;
      if (auto stored = database::GetDB()->GetSetting("recordings_dir"); stored.ok() && !stored->empty()) dir = *stored;
      t.path = dir + "/" + id_ + "/" + currentFile;
    }
    rec->stopBegun = true;
  }
  Logf("DEBUG: currentPath={}", t.path);
  return t;
}

void Channel::signalAndWait(const std::shared_ptr<Recording>& rec, StopTarget& t) {
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    t.proc = rec->proc;
    if (t.proc) {
      Logf("Sending SIGTERM to process {}", t.proc->Pid());
      if (base::Error err = t.proc->Signal(SIGTERM)) {
        Logf("Failed to send SIGTERM: {}, trying kill", err);
        base::IgnoreError(t.proc->Signal(SIGKILL), "the wait below tells whether it ended");
      }
      if (auto st = t.proc->WaitFor(optimization::GetTimings().stopGrace)) {
        t.exited = true;
        if (!st->success()) {
          Logf("Process exited with error: {}", st->str());
        } else {
          Logf("Process exited gracefully");
        }
      } else {
        Logf("Process didn't exit after 5 seconds, killing...");
        base::IgnoreError(t.proc->Signal(SIGKILL), "nothing more to try; the process wrapper reaps it");
      }
    }
  }

  if (!rec->stopRaised.exchange(true)) {
    Logf("stopChan closed for channel {}", id_);
  } else {
    Logf("stopChan already closed for channel {}", id_);
  }
  if (rec->hasToken) {
    rec->cancelled.store(true);
    if (t.proc && !t.proc->Reaped())
      base::IgnoreError(t.proc->Signal(SIGKILL),
                        "it may end by itself meanwhile");  // the token ends a program that still runs
    Logf("Context cancelled for channel {}", id_);
  }
}

void Channel::completeStop(const std::shared_ptr<Recording>& rec, StopMode mode, StopTarget& t) {
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (rec->timer) {
      rec->timer->Stop();
      rec->timer.reset();
      Logf("Timer stopped for channel {}", id_);
    }
    if (rec_ == rec) {
      f_.IsRecording = false;
      f_.CurrentFile.clear();
      publishLocked();
    }
    rec->proc.reset();
    if (mode == StopMode::FileEnd) {
      // For the hand-off only: the file end decides on the next file once the file is handed on.
      rec->restartPlanned = rec_ == rec && f_.AutoRestart && !rec->finalStop && !ShuttingDown();
      if (rec->restartPlanned) restartAfter_ = rec;
    }
    // With the next file due, the desired state stays "true" across the gap, so a power cut there
    // still resumes the channel. Stored with the flag under one lock: the state checker never sees
    // the one changed without the other.
    if (mode == StopMode::Ordinary || (mode == StopMode::FileEnd && !rec->restartPlanned)) saveStateLocked();
  }

  const std::string& path = t.path;
  // arecord leaves placeholder sizes when a signal cuts one of its reads short; once it has ended for
  // sure, the header gets the real sizes, so the file plays everywhere.
  if (!path.empty() && captureTraits(rec->kind).wav && (t.exited || (t.proc && t.proc->Reaped())) &&
      RepairWavHeader(path) == WavRepair::Fixed) {
    Logf("WAV header fixed for {}", path);
  }

  if (!path.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      Logf("File not found: {}, error: {}", path, base::PathError("stat", path, errno).message());
    } else {
      t.exists = true;
      t.size = static_cast<int64_t>(st.st_size);
      Logf("File exists: {}, size: {} bytes", path, t.size);
    }
  }

  // The row is completed here, measured before the hand-off (a successful upload deletes the file),
  // and for every way the recording ended.
  completeRow(*rec, path, t.exists, t.size, mode);
}

void Channel::handOff(const StopTarget& t) {
  auto hook = GetRecordingCompletedCallback();
  Logf("DEBUG: fileExists={}, fileSize={}, currentPath={}, smbFolder={}, onRecordingCompleted={}", FormatBool(t.exists),
       t.size, t.path, t.smbFolder, FormatBool(hook != nullptr));
  if (t.exists && t.size > 0 && !t.smbFolder.empty() && hook) {
    const std::string name = base::BaseName(t.path);
    Logf("✅ Sending file to SMB: {}, size: {} bytes, folder: {}", name, t.size, t.smbFolder);
    (*hook)(name, t.path, t.smbFolder);
  } else {
    Logf("❌ SMB отправка НЕ выполнена: fileExists={}, fileSize={}, smbFolder={}, callback={}", FormatBool(t.exists),
         t.size, t.smbFolder, FormatBool(hook != nullptr));
  }
  Logf("=== RECORDING STOPPED for channel {} ===", id_);
}

void Channel::completeRow(const Recording& rec, const std::string& path, bool exists, int64_t size, StopMode mode) {
  if (rec.rowID <= 0 || !rec.started) return;
  database::DB* db = database::GetDB();
  const CaptureTraits& k = captureTraits(rec.kind);
  int duration = -1;
  if (exists && k.wav) {
    if (auto w = ReadWavInfo(path); w && w->sampleRate > 0) duration = static_cast<int>(std::lround(w->seconds()));
  }
  if (duration < 0) {
    if (mode == StopMode::FileEnd) {
      duration = GetDuration();
    } else {
      const auto elapsed = base::Now() - rec.startedAt;
      duration = static_cast<int>(std::lround(std::chrono::duration<double>(elapsed).count()));
    }
  }
  base::IgnoreError(db->UpdateRecordingStatus(rec.rowID, "completed"),
                    "the file is complete either way; only its row lags behind");
  // An MP4 gets size and duration only when there is something in it; a WAV whenever it exists.
  if (!exists || (!k.wav && size <= 0)) return;
  if (mode == StopMode::FileEnd && k.endAction)
    logger::AddRecording(id_, base::BaseName(path), duration, size, k.endAction);
  base::IgnoreError(db->UpdateRecordingStats(rec.rowID, size, duration),
                    "the file is complete either way; the listing reads it from disk");
}

}  // namespace sonarch::recorder
