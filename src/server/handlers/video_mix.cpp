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

// Decodes like a strict JSON decoder filling a record: absent keys and null keep the zero value; a key
// of the wrong kind (or a number that is no integer or outside 32 bits) fails the whole body.
class BodyReader {
 public:
  explicit BodyReader(const std::string& body) {
    auto parsed = base::ParseJson(body);
    ok_ = parsed.ok() && (parsed->is_object() || parsed->is_null());
    if (ok_ && parsed->is_object()) j_ = std::move(*parsed);
  }
  bool ok() const { return ok_; }
  BodyReader& text(const char* key, std::string& dst) {
    if (const Json* v = field(key)) {
      if (v->is_string()) {
        dst = v->get<std::string>();
      } else {
        ok_ = false;
      }
    }
    return *this;
  }
  BodyReader& integer(const char* key, int& dst) {
    if (const Json* v = field(key)) {
      if (v->is_number_integer() && v->get<int64_t>() >= std::numeric_limits<int>::min() &&
          (v->is_number_unsigned() ? v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                                   : v->get<int64_t>() <= std::numeric_limits<int>::max())) {
        dst = static_cast<int>(v->get<int64_t>());
      } else {
        ok_ = false;
      }
    }
    return *this;
  }
  BodyReader& flag(const char* key, bool& dst) {
    if (const Json* v = field(key)) {
      if (v->is_boolean()) {
        dst = v->get<bool>();
      } else {
        ok_ = false;
      }
    }
    return *this;
  }

 private:
  const Json* field(const char* key) const {
    if (!ok_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Json j_;
  bool ok_ = false;
};

}  // namespace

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
  if (auto err = recorder::GetVideoMixer()->StartMixRecording(b.ChannelID, b.VideoDevice, ch, b.Width, b.Height,
                                                              b.Framerate, b.Bitrate, b.AudioOffset)) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  server::sendJSONResponse(w, 200, Json{{"status", "started"}});
}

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

void HandleVideoMixStatus(server::ResponseWriter& w, server::Request& r) {
  const std::string id = r.queryValue("channel");
  if (id.empty()) {
    server::sendJSONError(w, "Channel ID required", 400);
    return;
  }
  server::sendJSONResponse(w, 200, recorder::GetVideoMixer()->GetMixStatus(id));
}

}  // namespace sonarch::handlers
