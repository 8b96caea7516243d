// Start, stop and status of a channel's video mix.

#include "server/handlers/video_mix.h"

#include <limits>

#include "base/json.h"
#include "recorder/channel.h"
#include "recorder/video_mixer.h"
#include "server/handlers/common.h"
#include "server/handlers/validation.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

using base::Json;

// Fields start empty, 0 or false, so a value that the reader does not set has a defined content
// when it reaches the mixer.
struct MixStartBody {
  std::string ChannelID;
  std::string VideoDevice;
  int Width = 0;
  int Height = 0;
  int Framerate = 0;
  int Bitrate = 0;
  int AudioOffset = 0;
  bool AutoRestart = false;
};

}  // namespace

// The checks run from the body to the channel, its recording state and the device, and the mixer
// is called last. Each failure replies and returns at once, which keeps it to one reply per
// request and leaves the mixer untouched by a refused one.
void HandleStartVideoMix(server::ResponseWriter& w, server::Request& r) {
  MixStartBody b;
  BodyReader in(r.body);
  in.text("channel_id", b.ChannelID)
      .text("video_device", b.VideoDevice)
      .integer("width", b.Width)
      .integer("height", b.Height)
      .integer("framerate", b.Framerate)
      .integer("bitrate", b.Bitrate)
      .integer("audio_offset", b.AudioOffset)
      .flag("auto_restart", b.AutoRestart);  // accepted; a mix has no auto-restart
  if (!in.ok()) {
    server::sendJSONError(w, "Invalid request body", 400);
    return;
  }
  auto ch = findChannel(b.ChannelID);
  if (!ch) {
    server::sendJSONError(w, "Channel not found", 404);
    return;
  }
  if (!ch->IsRecording()) {
    server::sendJSONError(w, "Audio recording is not active", 400);
    return;
  }
  // The device becomes ffmpeg's input argument: only a camera's path.
  if (!IsValidVideoDevice(b.VideoDevice)) {
    server::sendJSONError(w, "Invalid video device", 400);
    return;
  }
  // The mixer gets the same channel object whose recording state was just checked. An error that
  // tests true means failure, and its text goes to the client.
  if (auto err = recorder::GetVideoMixer()->StartMixRecording(b.ChannelID, b.VideoDevice, ch, b.Width, b.Height,
                                                              b.Framerate, b.Bitrate, b.AudioOffset)) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  server::sendJSONResponse(w, 200, Json{{"status", "started"}});
}

// No channel is looked up here: the id goes straight to the mixer, and whatever error it returns
// becomes a 500.
void HandleStopVideoMix(server::ResponseWriter& w, server::Request& r) {
  std::string id;
  BodyReader in(r.body);
  in.text("channel_id", id);
  if (!in.ok()) {
    server::sendJSONError(w, "Invalid request body", 400);
    return;
  }
  if (auto err = recorder::GetVideoMixer()->StopMixRecording(id)) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  server::sendJSONResponse(w, 200, Json{{"status", "stopped"}});
}

// The id comes from the query, not from a body. An empty one gets a 400 before the mixer is asked.
void HandleVideoMixStatus(server::ResponseWriter& w, server::Request& r) {
  const std::string id = r.queryValue("channel");
  if (id.empty()) {
    server::sendJSONError(w, "Channel ID required", 400);
    return;
  }
  server::sendJSONResponse(w, 200, recorder::GetVideoMixer()->GetMixStatus(id));
}

}  // namespace sonarch::handlers
