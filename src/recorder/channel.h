#pragma once
// A Channel: one configured capture source and the state of its recording.
//
// Every recording is an object of its own (its program, file, row, file-length timer, once-guard, stop
// signal and cancel token), so a stop is always bound to the recording it stops: a stop racing a new
// start never signals the new program or hands over the wrong file.
//
// The channel's reader-writer lock guards every field. StartRecording holds it for the whole start
// (device check included), the stop sequence across its wait for the program, UpdateConfig and
// StartSchedule for their whole run. Lock order: registry, channel, event log, store.
//
// What the display readers show (status, channel list, configuration, the WebSocket feed) is a copy of
// the fields published under the lock wherever they change; readers take it without the lock, so a
// start held in its device check shows them the state from before it until it succeeded or failed.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/timer.h"
#include "database/database.h"
#include "recorder/capture_kind.h"

namespace sonarch::base {
class Process;
}

namespace sonarch::recorder {

// Given a device name: whether it works, and a message.
using DeviceCheckFunc = std::function<std::pair<bool, std::string>(const std::string& device)>;

// A check that always passes with `message` (schedules, the state checker).
DeviceCheckFunc SkipDeviceCheck(std::string message);

// The basic settings the channel endpoint applies through UpdateChannel/UpdateConfig: the nine basic
// fields of the settings record (UpdateConfig reads no other).
using ChannelConfig = database::ChannelConfigDB;

// A channel's fields as one consistent copy: its settings (CreatedAt always set, the record's
// UpdatedAt unused) and its runtime state.
struct ChannelInfo : database::ChannelConfigDB {
  bool IsRecording = false;
  std::string CurrentFile;
  bool ScheduleEnabled = false;
  std::string StartDate;
  std::string StartTime;
  std::string EndDate;
  std::string EndTime;
  bool RepeatDaily = false;
  std::string OutputDir;  // not part of the JSON form
};

// The JSON form the channel endpoints and the feed show: "id", "name", "channel_type", "device",
// "is_recording", "current_file", the other stored fields in column order with "created_at" after
// "smb_folder", then the schedule fields ("video_device_type" and "video_rtsp_url" are never shown).
base::Json ToJson(const ChannelInfo& c);

// How a stop from outside the file-length timer treats the desired state.
enum class StopForm {
  Ordinary,  // stores the desired state (now "false")
  Shutdown,  // stores nothing: the shutdown stored every channel's state before
};

struct Recording;
struct CaptureTraits;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  ~Channel();

  const std::string& ID() const { return id_; }

  // The fields as last published, for display; never waits for the channel's lock.
  std::shared_ptr<const ChannelInfo> Snapshot() const;

  // Reads, each under the read lock.
  ChannelInfo Info() const;
  base::Json ToJson() const { return recorder::ToJson(Info()); }
  bool IsRecording() const;
  // Recording, or between two files of an auto-restarting recording (the next file is due): what
  // the shutdown stores as the desired state and what the state checker compares.
  bool IsRecordingOrRestarting() const;
  std::string CurrentFile() const;
  std::string GetOutputDir() const;
  std::string GetSMBFolder() const;
  bool GetAutoRestart() const;
  int GetDuration() const;

  // Writes, each under the write lock.
  void SetOutputDir(const std::string& dir);
  void SetSMBFolder(const std::string& folder);
  // The stored type and camera fields of `v` (the loader and the channel endpoint).
  void SetVideoSettings(const database::ChannelConfigDB& v);
  // The camera's kind ("usb", "ip", "rtsp") and stream address, which are never stored.
  void SetVideoSource(const std::string& deviceType, const std::string& rtspURL);
  // The schedule's switch, dates and times (the loader and the schedule endpoint).
  void SetScheduleFields(const database::ScheduleConfig& s);

  // Applies a basic configuration (empty or non-positive values keep the old ones; the duration is
  // kept within 5..3600 s), writes the settings event and stores the channel's record.
  void UpdateConfig(const ChannelConfig& cfg);

  // Starts a recording into `dir` (the audio directory is "recordings_dir" when set). `check` may be
  // empty (no check).
  base::Error StartRecording(const std::string& dir, const DeviceCheckFunc& check);

  // Ends the current recording through its once-guard and hands its file on; returns when done. Also
  // cancels a pending auto-restart: a stop from outside the file-length timer is final.
  void StopRecording(StopForm form = StopForm::Ordinary);

  // The state checker's corrections, each decided under the channel's write lock against the
  // desired state that `stored` reads there (nullopt: unreadable, nothing is done). Every start and
  // stop stores its state under that lock too, so a start or stop that raced the checker's pass is
  // seen here and never undone. StartIfStillWanted starts when the channel is neither recording nor
  // between two files and the stored state is "true"; a failed start stores "false". StopIfUnwanted
  // stops as StopRecording does when the channel is recording (or between two files) and the stored
  // state is "false". Each returns whether it acted; `err` gets the start's error.
  using StoredState = std::function<std::optional<bool>()>;
  bool StartIfStillWanted(const std::string& dir, const DeviceCheckFunc& check, const StoredState& stored,
                          base::Error& err);
  bool StopIfUnwanted(const StoredState& stored);

  // Clears the schedule switch (the dates and times stay).
  void DisableSchedule();

  // Arms (or re-arms) the schedule's start and end timers; cancels them.
  void StartSchedule();
  void StopSchedule();

  // Stores the desired state: recording, or between two files of an auto-restart (failures are
  // logged).
  void saveStateToDB();

  // Waits until no file end of this channel is running (shutdown: rows completed, files handed on).
  void WaitForFileEnds();

 private:
  friend std::shared_ptr<Channel> NewChannel(const std::string&, const std::string&, const std::string&, int, int, int,
                                             const std::string&, bool, const std::string&);
  friend class Recorder;
  Channel() = default;

  enum class StopMode { Ordinary, Shutdown, FileEnd };

  // The one starter: the capture of the channel's kind (see CaptureTraits), under the write lock.
  base::Error startLocked(const std::string& dir, const DeviceCheckFunc& check);
  // The error reader, the standard output reader (when piped) and the waiter of a started program.
  void startReadersAndWaiter(const std::shared_ptr<Recording>& rec, const CaptureTraits& k);
  // The waiter's step: an ended program makes the channel idle unless a stop or a new start came first.
  void clearAfterEarlyExit(const std::shared_ptr<Recording>& rec);
  base::Error startRecordingImpl(const std::string& dir, const DeviceCheckFunc& check,
                                 const std::shared_ptr<Recording>& restartOf);
  void armFileTimer(const std::shared_ptr<Recording>& rec, int seconds);
  void onFileEnd(const std::shared_ptr<Recording>& rec);
  // The stop sequence through the recording's once-guard; true when this call ran it.
  bool runStop(const std::shared_ptr<Recording>& rec, StopMode mode);
  // The stop sequence in its four steps, run in this order by stopSequence alone (inside the once-guard;
  // none is called holding the lock, each takes it where it says).
  struct StopTarget;
  void stopSequence(const std::shared_ptr<Recording>& rec, StopMode mode);
  // Finds the file (the program's argument, else the current file in the audio directory) and marks
  // the stop begun, so the waiter leaves the state to the stop.
  StopTarget findStopTarget(const std::shared_ptr<Recording>& rec);
  // Under the lock: SIGTERM, the grace time for the exit, SIGKILL after it; then raises the stop signal
  // and the cancel token (a program still running gets SIGKILL).
  void signalAndWait(const std::shared_ptr<Recording>& rec, StopTarget& t);
  // Under the lock: stops the file timer, clears the state, plans the next file (file end) and stores
  // the desired state; then repairs a WAV whose program has ended, measures the file and completes
  // the row.
  void completeStop(const std::shared_ptr<Recording>& rec, StopMode mode, StopTarget& t);
  // Hands the measured file to the upload hook (when it has content and a folder) and logs the end.
  void handOff(const StopTarget& t);
  void completeRow(const Recording& rec, const std::string& path, bool exists, int64_t size, StopMode mode);
  bool stopRecordingIf(StopForm form, const StoredState& stored);
  // Cancels a pending auto-restart; true when there was one.
  bool cancelPendingRestartLocked();
  void saveStateLocked();
  // Publishes the fields as they now stand for Snapshot; caller holds the lock (or the channel is not
  // shared yet).
  void publishLocked();
  // Caller holds the lock; the store is innermost.
  void storeRecordLocked();
  void scheduleStartRoutine();
  void scheduleEndRoutine();

  std::string id_;

  mutable std::shared_mutex mu_;
  std::condition_variable_any cv_;  // wakes the auto-restart pause and WaitForFileEnds
  ChannelInfo f_;                   // the fields (ID copied from id_)
  mutable std::mutex viewMu_;       // guards view_ alone; held for a pointer copy, never with another lock taken
  std::shared_ptr<const ChannelInfo> view_;  // what Snapshot returns
  std::shared_ptr<Recording> rec_;           // the current (or last) recording; never null
  std::shared_ptr<Recording> restartAfter_;  // the recording whose next file is due
  int fileEndsRunning_ = 0;
  std::shared_ptr<base::Timer> scheduleTimer_;
  std::shared_ptr<base::Timer> scheduleEndTimer_;

 public:
  // Tests: the pid of the current recording's program (0 when none).
  int PidForTest() const;
};

std::shared_ptr<Channel> NewChannel(const std::string& id, const std::string& name, const std::string& device,
                                    int duration, int sampleRate, int channels, const std::string& format,
                                    bool autoRestart, const std::string& outputDir);

// The arecord argument list (program first) for a capture.
std::vector<std::string> getAudioCommand(const std::string& device, int sampleRate, int channels,
                                         const std::string& format, const std::string& path);

// The ffmpeg argument lists (program first) of a video and an audio+video capture; an empty audio
// device records from "default". The camera is read as MJPEG, 15 frames per second, 640x480.
std::vector<std::string> getVideoCommand(const std::string& videoDevice, const std::string& path);
std::vector<std::string> getBothCommand(const std::string& videoDevice, const std::string& audioDevice,
                                        const std::string& path);

// Whether the camera offers MJPEG (v4l2-ctl's format list names JPEG or MJPG); false when the tool is
// missing, fails or takes longer than the probe's time-out.
bool SupportsMJPEG(const std::string& device);

// The file name of a capture of `kind` started at `start`, in local time: "YYYY-MM-DD HH-MM-SS.wav"
// (audio), "YYYY-MM-DD_HH-MM-SS.mp4" (video, both) or "YYYY-MM-DD_HH-MM-SS_mixed.mp4" (mix); when a
// file of that name exists in `dir`, "_1", "_2", ... go before the ending so no recording is
// overwritten.
std::string uniqueFileName(const std::string& dir, base::Time start, CaptureKind kind);
// stem + ending, or stem + "_1" + ending, "_2", ... : the first name not taken in `dir`.
std::string uniqueName(const std::string& dir, const std::string& stem, const std::string& ending);

// Engine-wide shutdown mark: once set no recording starts and the engine stores no desired state
// (the shutdown stored them all just before).
void BeginShutdown();
bool ShuttingDown();
// Tests only: clears the mark.
void ResetShutdownForTest();

// Stores a desired state unless the shutdown has begun; returns the store's error.
base::Error storeDesiredState(const std::string& channelID, bool recording);

// The engine's clock for schedules (injectable by tests).
base::Time engineNow();
void SetClockForTest(std::function<base::Time()> clock);

}  // namespace sonarch::recorder
