#include "recorder/recorder.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/timer.h"
#include "base/vformat.h"
#include "database/database.h"
#include "optimization/profile.h"
#include "optimization/timings.h"

namespace sonarch::recorder {

using base::FormatBool;
using base::Logf;

namespace {

std::atomic<std::shared_ptr<Recorder>> g_recorder;
std::atomic<devices::DeviceManager*> g_deviceManager{nullptr};
std::atomic<std::shared_ptr<const RecordingCompletedFunc>> g_onRecordingCompleted;

}  // namespace

void SetRecorderInstance(std::shared_ptr<Recorder> r) { g_recorder.store(std::move(r)); }
std::shared_ptr<Recorder> GetRecorderInstance() { return g_recorder.load(); }
void SetDeviceManager(devices::DeviceManager* m) { g_deviceManager.store(m); }
devices::DeviceManager* GetDeviceManagerHook() { return g_deviceManager.load(); }
// An empty function is stored as a null pointer, so readers have one test for "not installed". A
// reader that has loaded the pointer keeps that function alive even if another thread replaces the
// hook during the call.
void SetRecordingCompletedCallback(RecordingCompletedFunc cb) {
  g_onRecordingCompleted.store(cb ? std::make_shared<const RecordingCompletedFunc>(std::move(cb)) : nullptr);
}
std::shared_ptr<const RecordingCompletedFunc> GetRecordingCompletedCallback() { return g_onRecordingCompleted.load(); }

std::shared_ptr<Recorder> NewRecorder(const std::string& dir) {
  // The constructor is private and only this friend function can reach it, so make_shared would
  // not compile here.
  std::shared_ptr<Recorder> r(new Recorder());
  r->outputDir_ = dir;
  if (optimization::GetProfile().IsARM) Logf("ARM mode: using optimized channel loading");
  r->loadChannelsFromDB();
  return r;
}

std::string Recorder::channelsDirLocked() {
  auto stored = database::GetDB()->GetSetting("recordings_dir");
  // A failed read and an empty setting both fall through to outputDir_.
  if (stored.ok() && !stored->empty()) return *stored;
  return outputDir_;
}

void Recorder::loadChannelsFromDB() {
  database::DB* db = database::GetDB();
  const std::string dir = channelsDirLocked();
  auto rows = db->GetAllChannels();
  if (!rows.ok()) {
    Logf("Error loading channels from DB: {}", rows.error());
    return;
  }
  const auto& t = optimization::GetTimings();
  for (const auto& row : *rows) {
    auto ch = NewChannel(row.ID, row.Name, row.Device, row.Duration, row.SampleRate, row.Channels, row.Format,
                         row.AutoRestart, dir);
    ch->SetSMBFolder(row.SMBFolder);
    database::ChannelConfigDB v = row;
    if (v.ChannelType.empty()) v.ChannelType = "audio";
    if (v.VideoDeviceType.empty()) v.VideoDeviceType = "usb";
    ch->SetVideoSettings(v);
    ch->SetVideoSource(v.VideoDeviceType, v.VideoRTSPUrl);
    Logf("Loaded channel {} from database (type: {}, video_type: {}, video_device: {}, rtsp_url: {})", row.ID,
         v.ChannelType, v.VideoDeviceType, v.VideoDevice, base::MaskURLCredentials(v.VideoRTSPUrl));

    auto sched = db->GetSchedule(row.ID);
    if (sched.ok() && sched->has_value()) {
      const database::ScheduleConfig& s = **sched;
      ch->SetScheduleFields(s);
      if (s.Enabled) {
        std::weak_ptr<Channel> weak = ch;
        base::AfterFunc(t.scheduleStartDelay, [weak] {
          if (auto c = weak.lock()) c->StartSchedule();
        });
      }
    }
    channels_[row.ID] = ch;
    base::IgnoreError(base::MkdirAll(dir + "/" + row.ID), "a capture start reports a missing directory itself");
    Logf("Loaded channel {} from database", row.ID);
    if (t.channelLoadPause.count() > 0) std::this_thread::sleep_for(t.channelLoadPause);
  }
}

void Recorder::AddChannel(const std::shared_ptr<Channel>& channel) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (!channel) return;
  const std::string dir = channelsDirLocked();
  channel->SetOutputDir(dir);
  channels_[channel->ID()] = channel;
  base::IgnoreError(base::MkdirAll(dir + "/" + channel->ID()), "a capture start reports a missing directory itself");
  std::unique_lock<std::shared_mutex> clk(channel->mu_);
  channel->storeRecordLocked();
}

std::pair<std::shared_ptr<Channel>, bool> Recorder::GetChannel(const std::string& id) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return {nullptr, false};
  return {it->second, true};
}

std::map<std::string, std::shared_ptr<Channel>> Recorder::GetAllChannels() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return channels_;
}

bool Recorder::DeleteChannel(const std::string& id) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return false;
  std::shared_ptr<Channel> ch = it->second;
  ch->StopRecording(StopForm::Ordinary);
  ch->StopSchedule();
  channels_.erase(it);
  database::DB* db = database::GetDB();
  base::IgnoreError(db->DeleteChannel(id), "the channel is gone from memory; the removal stands");
  base::IgnoreError(db->DeleteSchedule(id), "the channel is gone from memory; the removal stands");
  return true;
}

bool Recorder::UpdateChannel(const std::string& id, const ChannelConfig& cfg) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return false;
  std::shared_ptr<Channel> ch = it->second;
  // Holding mu_ exclusively over both the update and the store keeps a second UpdateChannel from
  // slipping in between them.
  ch->UpdateConfig(cfg);
  std::unique_lock<std::shared_mutex> clk(ch->mu_);
  ch->storeRecordLocked();
  return true;
}

void Recorder::SaveAllStates() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  Logf("=== Сохранение состояний всех каналов ===");
  database::DB* db = database::GetDB();
  const auto& t = optimization::GetTimings();
  // On ARM the writes run one after another with an optional pause after each; elsewhere each
  // channel gets its own thread. With 8 channels that means 8 writes in sequence, or up to 8 at
  // once.
  if (optimization::GetProfile().IsARM) {
    for (const auto& [id, ch] : channels_) {
      const bool flag = ch->IsRecordingOrRestarting();
      if (base::Error err = db->SetChannelState(id, flag)) {
        Logf("Failed to save state for channel {}: {}", id, err);
      } else {
        Logf("✅ Saved state for channel {}: {}", id, FormatBool(flag));
      }
      if (t.saveStatePause.count() > 0) std::this_thread::sleep_for(t.saveStatePause);
    }
  } else {
    std::vector<std::thread> tasks;
    for (const auto& [id, ch] : channels_) {
      const std::string cid = id;
      // The flag is read here on the calling thread, so the task carries a fixed value and never
      // touches the channel.
      const bool flag = ch->IsRecordingOrRestarting();
      auto save = [db, cid, flag] {
        if (base::Error err = db->SetChannelState(cid, flag)) Logf("Failed to save state for channel {}: {}", cid, err);
      };
      try {
        tasks.emplace_back(save);
      } catch (const std::system_error&) {
        // When no thread can be started, the state is written on this thread instead, so the
        // channel is not skipped.
        save();
      }
    }
    // Joining makes the method return only after every write has ended; destroying a thread that
    // is still joinable would terminate the process.
    for (auto& th : tasks) th.join();
  }
  Logf("=== Сохранение состояний завершено ===");
}

// Returns the fallback directory, which can differ from the one channels use when "recordings_dir"
// is set.
std::string Recorder::GetOutputDir() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return outputDir_;
}

void Recorder::SetOutputDir(const std::string& dir) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  // Only later lookups see the new value; channels already registered are not touched here.
  outputDir_ = dir;
}

}  // namespace sonarch::recorder
