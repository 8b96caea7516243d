#pragma once
// The audio device manager: finds the capture devices (ALSA listing, sound cards, USB cards, PulseAudio
// sources), test-records each of them and keeps the last tested list.

#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace sonarch::devices {

struct AudioDevice {
  std::string Name;
  std::string Card;
  std::string Device;
  std::string Description;
  int Channels = 2;
  bool Working = false;
  std::string TestMessage;  // "test_message", left out when empty
};

base::Json ToJson(const AudioDevice& d);

class DeviceManager {
 public:
  // Lists and tests every device one after another; working devices first, then by name. Cached.
  std::vector<AudioDevice> ScanDevices();
  // A copy of the last scanned list (empty before the first scan).
  std::vector<AudioDevice> GetDevices();
  // Test-records one device; the cache is not touched. It is the device check of a recording start.
  std::pair<bool, std::string> TestDevice(const std::string& name);

 private:
  std::shared_mutex mu_;
  std::vector<AudioDevice> devices_;
};

// The process-wide manager, created empty on first use (no scan).
DeviceManager& GetManager();

// Two seconds of CD-format capture into a private temporary directory, at most deviceTestTimeout.
std::pair<bool, std::string> testDeviceRecording(const std::string& name);

// The merged, name-sorted list of every source, or the fallback list when no source yields anything.
std::vector<AudioDevice> getAudioDevicesList();

// The merge itself over the sources' texts; nullopt stands for a source that could not be read.
std::vector<AudioDevice> mergeDeviceSources(const std::optional<std::string>& arecordListing,
                                            const std::optional<std::string>& cards,
                                            const std::optional<std::string>& pactlSources);

std::vector<AudioDevice> parseArecordOutput(const std::string& text);
std::vector<AudioDevice> parseCardDevices(const std::string& cards);
std::vector<AudioDevice> parseUSBDevices(const std::string& cards);
std::vector<AudioDevice> parsePulseAudioSources(const std::string& text);
std::pair<std::string, std::string> extractCardDeviceNumbers(const std::string& name);
std::string getDeviceDescription(const std::string& name, const std::string& card, const std::string& device);
std::vector<AudioDevice> getDefaultDevices();

}  // namespace sonarch::devices
