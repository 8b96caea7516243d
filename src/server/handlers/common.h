#pragma once
// What the endpoint files share: the channel registry, the recordings root, sorted reply objects.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "server/body_reader.h"
#include "server/http.h"

namespace sonarch::recorder {
class Recorder;
class Channel;
}  // namespace sonarch::recorder

namespace sonarch::handlers {

// The registry the web server was given at start-up (serverRecorder; nullptr before).
std::shared_ptr<recorder::Recorder> registry();
// The channel registered under `id`, or nullptr.
std::shared_ptr<recorder::Channel> findChannel(const std::string& id);
// The registry's recordings directory ("" without a registry).
std::string registryOutputDir();
// The setting "recordings_dir", or the registry's directory when it is empty or unreadable.
std::string recordingsRoot();
// The query parameter "channel", or "channel1" when absent or empty.
std::string channelParam(const server::Request& r);
// An object with the keys of `j` in ascending byte order (the wire form of map-built replies).
base::Json sorted(const base::Json& j);
// The part of a path after its last "/" ("" stays "").
std::string fileNameOnly(const std::string& path);
// A value from a request, made safe for the process log.
std::string logSafe(const std::string& s);

// The devices a capture program would be handed, in the form they must have; stored channels may
// predate the checks of the save endpoint. An empty device passes (the program's default or the
// channel's own refusal applies). "Invalid device name" / "Invalid video device".
base::Error checkAudioDevice(const std::string& device);
base::Error checkVideoDevice(const std::string& path);
// Both, as far as the channel's type uses them (the start endpoint); an RTSP camera has no device.
base::Error checkCaptureDevices(const recorder::Channel& ch);

using server::BodyReader;

}  // namespace sonarch::handlers
