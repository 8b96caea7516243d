#include "recorder/channel.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <variant>

#include "base/fs.h"
#include "base/log.h"
#include "base/vformat.h"
#include "database/database.h"
#include "logger/logger.h"
#include "recorder/recording.h"

namespace sonarch::recorder {

using base::FormatBool;
using base::Logf;

namespace {

// Atomic because it is read both with and without a channel's lock held.
std::atomic<bool> g_shuttingDown{false};

std::mutex g_clockMu;
std::function<base::Time()>* g_clock = nullptr;  // tests only

}  // namespace

void BeginShutdown() { g_shuttingDown.store(true); }
bool ShuttingDown() { return g_shuttingDown.load(); }
void ResetShutdownForTest() { g_shuttingDown.store(false); }

base::Time engineNow() {
  std::lock_guard<std::mutex> lk(g_clockMu);
  // The injected clock runs with g_clockMu held, so it must not call engineNow or SetClockForTest
  // itself: the mutex is not recursive. Setting an empty function brings the real time back.
  if (g_clock && *g_clock) return (*g_clock)();
  return base::Now();
}

void SetClockForTest(std::function<base::Time()> clock) {
  std::lock_guard<std::mutex> lk(g_clockMu);
  // Created on first use and not freed, so it stays valid for threads that still ask the time
  // while the process exits.
  if (!g_clock) g_clock = new std::function<base::Time()>();
  *g_clock = std::move(clock);
}

base::Error storeDesiredState(const std::string& channelID, bool recording) {
  // Reports success although nothing was written, so callers need no special case during shutdown.
  if (ShuttingDown()) return base::NoError();
  return database::GetDB()->SetChannelState(channelID, recording);
}

DeviceCheckFunc SkipDeviceCheck(std::string message) {
  // The message is copied on each call, so one check can serve every file of an auto-restarting
  // recording.
  return [message = std::move(message)](const std::string&) { return std::make_pair(true, message); };
}

namespace {

void putField(base::Json& j, const ChannelInfo& c, const database::ChannelField& f) {
  std::visit([&](auto m) { j[f.column] = c.*m; }, f.member);
}

}  // namespace

base::Json ToJson(const ChannelInfo& c) {
  const auto& fields = database::kChannelFields;
  base::Json j = base::Json::object();
  // The form names a channel by id, name and type before the rest.
  for (const char* lead : {"id", "name", "channel_type", "device"}) {
    for (const auto& f : fields) {
      if (std::string_view(f.column) == lead) putField(j, c, f);
    }
  }
  j["is_recording"] = c.IsRecording;
  j["current_file"] = c.CurrentFile;
  for (const auto& f : fields) {
    const std::string_view col = f.column;
    if (col == "id" || col == "name" || col == "channel_type" || col == "device") continue;
    putField(j, c, f);
    if (col == "smb_folder") j["created_at"] = base::FormatRFC3339(c.CreatedAt.value_or(base::Time{}));
  }
  j["schedule_enabled"] = c.ScheduleEnabled;
  j["start_date"] = c.StartDate;
  j["start_time"] = c.StartTime;
  j["end_date"] = c.EndDate;
  j["end_time"] = c.EndTime;
  j["repeat_daily"] = c.RepeatDaily;
  return j;
}

std::shared_ptr<Channel> NewChannel(const std::string& id, const std::string& name, const std::string& device,
                                    int duration, int sampleRate, int channels, const std::string& format,
                                    bool autoRestart, const std::string& outputDir) {
  Logf("NewChannel: id={}, name={}, device={}, duration={}, sampleRate={}, channels={}, format={}, autoRestart={}", id,
       name, device, duration, sampleRate, channels, format, FormatBool(autoRestart));
  std::shared_ptr<Channel> c(new Channel());
  c->id_ = id;
  ChannelInfo& f = c->f_;
  f.ID = id;
  f.Name = name;
  f.ChannelType = "audio";
  f.Device = device;
  f.Duration = duration;
  f.SampleRate = sampleRate;
  f.Channels = channels;
  f.Format = format;
  f.AutoRestart = autoRestart;
  f.CreatedAt = base::Now();
  f.VideoResolution = "640x480";
  f.VideoFramerate = 30;
  f.VideoBitrate = 2000;
  f.VideoCodec = "libx264";
  f.OutputDir = outputDir;
  // A fresh once-guard with no program: a stop before the first start still runs once.
  c->rec_ = std::make_shared<Recording>();
  c->publishLocked();
  return c;
}

Channel::~Channel() = default;

// The lock covers only the pointer copy. The caller's object never changes afterwards, so fields
// read from it belong together, but a later state needs a new call.
std::shared_ptr<const ChannelInfo> Channel::Snapshot() const {
  std::lock_guard<std::mutex> lk(viewMu_);
  return view_;
}

// Call it after the last change to f_, or readers see a half-updated set. The copy is made before
// viewMu_ is taken, and since next is declared before lk, the old copy is released only after the
// unlock.
void Channel::publishLocked() {
  auto next = std::make_shared<const ChannelInfo>(f_);
  std::lock_guard<std::mutex> lk(viewMu_);
  view_.swap(next);  // the old copy goes when its last reader lets go of it
}

// Unlike Snapshot, this and the getters below wait for mu_, so a start held in its device check
// delays them.
ChannelInfo Channel::Info() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return f_;
}

bool Channel::IsRecording() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return f_.IsRecording;
}

bool Channel::IsRecordingOrRestarting() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return f_.IsRecording || restartAfter_ != nullptr;
}

std::string Channel::CurrentFile() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return f_.CurrentFile;
}

std::string Channel::GetOutputDir() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return f_.OutputDir;
}

std::string Channel::GetSMBFolder() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return f_.SMBFolder;
}

bool Channel::GetAutoRestart() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return f_.AutoRestart;
}

int Channel::GetDuration() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return f_.Duration;
}

// Like the other setters here, it changes and publishes the fields in memory; only UpdateConfig
// also writes the channel's record.
void Channel::SetOutputDir(const std::string& dir) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  f_.OutputDir = dir;
  publishLocked();
}

void Channel::SetSMBFolder(const std::string& folder) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  f_.SMBFolder = folder;
  publishLocked();
}

void Channel::SetVideoSettings(const database::ChannelConfigDB& v) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  database::CopyVideoFields(v, f_);
  publishLocked();
}

void Channel::SetVideoSource(const std::string& deviceType, const std::string& rtspURL) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  f_.VideoDeviceType = deviceType;
  f_.VideoRTSPUrl = rtspURL;
  publishLocked();
}

void Channel::SetScheduleFields(const database::ScheduleConfig& s) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  f_.ScheduleEnabled = s.Enabled;
  f_.StartDate = s.StartDate;
  f_.StartTime = s.StartTime;
  f_.EndDate = s.EndDate;
  f_.EndTime = s.EndTime;
  f_.RepeatDaily = s.RepeatDaily;
  publishLocked();
}

void Channel::DisableSchedule() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  f_.ScheduleEnabled = false;
  publishLocked();
}

bool Channel::StartIfStillWanted(const std::string& dir, const DeviceCheckFunc& check, const StoredState& stored,
                                 base::Error& err) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (ShuttingDown() || f_.IsRecording || restartAfter_) return false;
  const std::optional<bool> wanted = stored();
  if (!wanted || !*wanted) return false;
  err = startLocked(dir, check);
  if (err)
    base::IgnoreError(
        storeDesiredState(id_, false),
        "the store logs every desired-state write");  // tried once; something else must store "true" again
  return true;
}

int Channel::PidForTest() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return rec_->proc ? rec_->proc->Pid() : 0;
}

void Channel::storeRecordLocked() {
  base::IgnoreError(database::GetDB()->SaveChannel(f_), "not passed on; the store logs its own failures");
}

void Channel::UpdateConfig(const ChannelConfig& cfg) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (!cfg.Name.empty()) f_.Name = cfg.Name;
  if (!cfg.Device.empty()) f_.Device = cfg.Device;
  if (cfg.Duration > 0) f_.Duration = std::clamp(cfg.Duration, 5, 3600);
  if (cfg.SampleRate > 0) f_.SampleRate = cfg.SampleRate;
  if (cfg.Channels > 0) f_.Channels = cfg.Channels;
  if (!cfg.Format.empty()) f_.Format = cfg.Format;
  f_.AutoRestart = cfg.AutoRestart;
  f_.SMBFolder = cfg.SMBFolder;
  publishLocked();
  logger::AddSettings(f_.ID, "настройки канала", "сохранены");
  Logf("Updated channel {} config: device={}, duration={}, sample_rate={}, format={}, smb_folder={}", f_.ID, f_.Device,
       f_.Duration, f_.SampleRate, f_.Format, f_.SMBFolder);
  storeRecordLocked();
}

// The caller holds mu_ across the write, so states reach the store in the order in which they came
// about.
void Channel::saveStateLocked() {
  const bool flag = f_.IsRecording || restartAfter_ != nullptr;
  if (ShuttingDown()) return;
  if (base::Error err = database::GetDB()->SetChannelState(id_, flag)) {
    Logf("ERROR: Failed to save state for channel {}: {}", id_, err);
  } else {
    Logf("✅ State saved to DB for channel {}: recording={}", id_, FormatBool(flag));
  }
}

// For callers without the lock: it takes mu_ itself, so calling it with mu_ held would deadlock.
// The lock is dropped before the database write.
void Channel::saveStateToDB() {
  bool flag;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    flag = f_.IsRecording || restartAfter_ != nullptr;
  }
  if (ShuttingDown()) return;
  if (base::Error err = database::GetDB()->SetChannelState(id_, flag)) {
    Logf("ERROR: Failed to save state for channel {}: {}", id_, err);
  } else {
    Logf("✅ State saved to DB for channel {}: recording={}", id_, FormatBool(flag));
  }
}

// Counts only file ends already running, not timers still to fire. Never call it from within
// onFileEnd, which would wait for itself.
void Channel::WaitForFileEnds() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  cv_.wait(lk, [&] { return fileEndsRunning_ == 0; });
}

std::string uniqueFileName(const std::string& dir, base::Time start, CaptureKind kind) {
  const bool video = CapturesVideo(kind);
  const std::string stem = base::FormatLocal(start, video ? "%Y-%m-%d_%H-%M-%S" : "%Y-%m-%d %H-%M-%S");
  return uniqueName(dir, stem, kind == CaptureKind::Mix ? "_mixed.mp4" : video ? ".mp4" : ".wav");
}

// With "a.wav" and "a_1.wav" present, stem "a" and ending ".wav" give "a_2.wav". The name is
// chosen, not reserved: no file is created here.
std::string uniqueName(const std::string& dir, const std::string& stem, const std::string& ending) {
  std::string name = stem + ending;
  struct stat st {};
  // lstat does not follow links, so a dangling link also counts as taken. Any failure ends the
  // search, so a directory that does not exist yields the plain name.
  for (int n = 1; ::lstat((dir + "/" + name).c_str(), &st) == 0; ++n) {
    name = fmt::format("{}_{}{}", stem, n, ending);
  }
  return name;
}

}  // namespace sonarch::recorder
