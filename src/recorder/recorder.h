#pragma once
// The Recorder: the one registry of the appliance's channels, and the engine's three process-wide
// hooks (the registry for the state checker, the device manager, the recording-completed callback).

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "recorder/channel.h"

namespace sonarch::devices {
class DeviceManager;
}

namespace sonarch::recorder {

class Recorder {
 public:
  // Registers the channel (replacing one of the same id, which is left alone), sets its output
  // directory, creates its directory and stores its record. A null channel changes nothing.
  void AddChannel(const std::shared_ptr<Channel>& channel);
  std::pair<std::shared_ptr<Channel>, bool> GetChannel(const std::string& id);
  // A new map; the channels in it are the shared objects.
  std::map<std::string, std::shared_ptr<Channel>> GetAllChannels();
  // Stops the channel's recording and schedule, forgets it and deletes its record and schedule.
  bool DeleteChannel(const std::string& id);
  bool UpdateChannel(const std::string& id, const ChannelConfig& cfg);
  // Stores every channel's recording flag as its desired state (the shutdown's step).
  void SaveAllStates();

  std::string GetOutputDir();
  void SetOutputDir(const std::string& dir);

 private:
  friend std::shared_ptr<Recorder> NewRecorder(const std::string& dir);
  Recorder() = default;
  void loadChannelsFromDB();
  // The directory for channels: "recordings_dir" when set, else OutputDir. Caller holds mu_ or owns
  // the registry alone.
  std::string channelsDirLocked();

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  std::string outputDir_;
};

// Builds the registry over the recordings directory and loads every stored channel and schedule.
std::shared_ptr<Recorder> NewRecorder(const std::string& dir);

// The recording-completed hook: file name, local path, SMB folder.
using RecordingCompletedFunc =
    std::function<void(const std::string& fileName, const std::string& localPath, const std::string& smbFolder)>;

// Hooks: read and written atomically; an unset hook counts as not installed.
void SetRecorderInstance(std::shared_ptr<Recorder> r);
std::shared_ptr<Recorder> GetRecorderInstance();
void SetDeviceManager(devices::DeviceManager* m);
devices::DeviceManager* GetDeviceManagerHook();
void SetRecordingCompletedCallback(RecordingCompletedFunc cb);
std::shared_ptr<const RecordingCompletedFunc> GetRecordingCompletedCallback();

}  // namespace sonarch::recorder
