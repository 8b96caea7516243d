#pragma once
// One recording of a channel: what its start set up and what its stop needs. Internal to the engine.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "base/timer.h"
#include "database/database.h"
#include "recorder/capture_kind.h"
#include "recorder/channel.h"

namespace sonarch::recorder {

// Runs something once; a caller that comes while it runs waits until it has finished.
class OnceGuard {
 public:
  // True for the one caller that must run it (and then call finish); false after waiting.
  bool begin() {
    std::unique_lock<std::mutex> lk(m_);
    if (state_ == 0) {
      state_ = 1;
      return true;
    }
    cv_.wait(lk, [&] { return state_ == 2; });
    return false;
  }
  void finish() {
    {
      std::lock_guard<std::mutex> lk(m_);
      state_ = 2;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int state_ = 0;
};

// Starts a detached task; a system without threads left runs it here rather than lose it.
template <typename F>
void startTask(F&& fn) {
  if (!base::SpawnDetached(fn)) fn();
}

// The recordings row of a file just started, status "recording" (audio adds its sample settings).
inline database::RecordingDB newRecordingRow(const std::string& channelID, const std::string& fileName,
                                             const std::string& path, const std::string& smbFolder,
                                             base::Time startedAt) {
  database::RecordingDB row;
  row.ChannelID = channelID;
  row.Filename = fileName;
  row.FilePath = path;
  row.Status = "recording";
  row.SMBFolder = smbFolder;
  row.CreatedAt = startedAt;
  return row;
}

// The longest line of a capture program's error output that is logged.
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Reads `fd` to its end, calling `onLine` for each line (without "\n" or a "\r" before it). A line
// longer than `maxLine` calls `onTooLong` once; the rest is read and dropped, so the writer never
// blocks on a full pipe. A failed read (not the end of the output) ends it and calls `onReadError`
// with the error text.
void drainLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& onLine,
                const std::function<void()>& onTooLong,
                const std::function<void(const std::string&)>& onReadError = nullptr);

struct Recording;

// What differs between the kinds of a channel's capture: its checks, the order of its start, its
// program, readers and waiter, and what its file end and stop do. Texts are format strings.
struct CaptureTraits {
  CaptureKind kind;
  const char* startingLog;   // {} channel
  const char* notInstalled;  // ffmpeg is looked up first (null: arecord, not looked up)
  bool cameraMustExist;      // a camera path that does not exist fails the start
  // The arecord start: the "recordings_dir" setting replaces the directory argument, a failed
  // directory is logged, and the row (with the sample settings), the start entry, the device check and
  // the settings line come before the program starts. Otherwise they follow it (the check only rides
  // along for the auto-restart).
  bool rowFirst;
  const char* rowWarning;  // {} error
  // Builds the program's argument list (program first) and logs it.
  std::vector<std::string> (*command)(const ChannelInfo& c, const std::string& path);
  const char* startFailed;  // {} error
  bool readStdout;          // standard output is read and logged (else it goes nowhere)
  // Reads the program's error output to its end (or to the stop); `id` is the channel's.
  void (*readErrors)(const std::string& id, const Recording& rec, base::Process& proc);
  const char* finishedLog;  // {} channel, {} exit status
  bool logsFinalSize;       // the waiter logs the file's size after the exit
  const char* startAction;  // the event log's start entry
  const char* startedLog;   // {} channel, {} path (null: none)
  bool entryBeforeStartedLog;
  const char* timerLog;          // {} channel, {} seconds
  const char* restartLog;        // {} channel (null: none)
  const char* restartFailedLog;  // {} channel, {} error
  bool checksFileEnd;            // the file end checks the file is there and not too small
  // A WAV: the stop repairs its header, reads its length from it and stores its size even when empty;
  // an MP4 gets size and length only when there is something in it.
  bool wav;
  const char* endAction;  // the event log's entry of a file ended by its timer (null: none)
};

// The capture of a channel's kind (the mixer's kind has none: it is not a channel's capture).
const CaptureTraits& captureTraits(CaptureKind kind);

// The error output readers: arecord's in chunks until the stop; ffmpeg's by lines to its end, the
// video capture's also logging read failures and over-long lines.
void readArecordErrors(const std::string& id, const Recording& rec, base::Process& proc);
void readFFmpegErrors(const std::string& id, const Recording& rec, base::Process& proc);
void readFFmpegErrorsQuiet(const std::string& id, const Recording& rec, base::Process& proc);
// Logs ffmpeg's standard output until the recording's cancel token.
void readFFmpegOutput(const Recording& rec, base::Process& proc);
// The video file end's check: the file is there and not too small.
void checkVideoFile(const Recording& rec);

struct Recording {
  // Set by the start, then only read.
  CaptureKind kind = CaptureKind::Audio;
  bool started = false;           // a program was started for it
  std::vector<std::string> args;  // the program's argument list, program first; kept after its exit
  std::string fileName;
  base::Time startedAt{};
  int64_t rowID = 0;
  std::string dirArg;     // the start's directory argument (the auto-restart reuses it)
  DeviceCheckFunc check;  // the start's device check (the auto-restart reuses it)
  bool hasToken = false;  // a cancel token was made (every real start)

  // Guarded by the channel's lock.
  std::shared_ptr<base::Process> proc;  // dropped by the stop sequence
  std::shared_ptr<base::Timer> timer;   // the file-length timer
  bool stopBegun = false;               // from here on the stop sequence clears the state, not the waiter
  bool finalStop = false;               // a stop from outside reached it: no next file
  bool restartPlanned = false;          // its file end will start the next file

  OnceGuard once;
  std::atomic<bool> stopRaised{false};  // the stop signal
  std::atomic<bool> cancelled{false};   // the cancel token
};

}  // namespace sonarch::recorder
