// Channel, device and status endpoints.

#include <sys/stat.h>

#include "base/fs.h"
#include "base/log.h"
#include "database/database.h"
#include "devices/device_manager.h"
#include "recorder/channel.h"
#include "recorder/recorder.h"
#include "server/handlers/channel_save.h"
#include "server/handlers/common.h"
#include "server/handlers/recording_api.h"
#include "server/handlers/validation.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

using base::Json;

// The channel's own JSON form with the file name alone as "current_file".
Json listItem(const recorder::ChannelInfo& c) {
  Json j = recorder::ToJson(c);
  j["current_file"] = fileNameOnly(c.CurrentFile);
  return j;
}

// Takes the device list as it stands; a new scan is left to the POST of the devices endpoint.
std::vector<std::string> scannedDeviceNames() {
  std::vector<std::string> names;
  for (const auto& d : devices::GetManager().GetDevices()) names.push_back(d.Name);
  return names;
}

// Creates or updates a channel, depending on whether its id is registered. The recorder is touched
// only after decoding, normalising and validating have all passed. Defaults are filled in before
// the checks because the validator expects a normalised body: an empty resolution is already
// 1280x720 when it is checked.
void saveChannel(ResponseWriter& w, Request& r) {
  auto decoded = DecodeChannelSave(r.body);
  if (!decoded.ok()) {
    server::sendJSONError(w, "Invalid request body: " + decoded.error().message(), 400);
    return;
  }
  ChannelSave s = *decoded;
  NormaliseChannelSave(s);
  if (auto err = ValidateChannelSave(s, scannedDeviceNames())) {
    server::sendJSONError(w, err.message(), 400);
    return;
  }
  auto reg = registry();
  if (!reg) {
    server::sendJSONError(w, "Recorder not available", 500);
    return;
  }

  if (findChannel(s.ID)) {
    base::Logf("Updating existing channel: {} (type: {})", logSafe(s.ID), logSafe(s.ChannelType));
    reg->UpdateChannel(s.ID, s);
    // Looked up again and tested for null, as another request may have deleted the channel
    // meanwhile.
    if (auto ch = findChannel(s.ID)) {
      ch->SetVideoSettings(s);
      // Info is taken after SetVideoSettings, so that the new video values are in what is stored.
      base::IgnoreError(database::GetDB()->SaveChannel(ch->Info()), "the store logs its own failures; the reply stays");
    }
  } else {
    base::Logf("Creating new channel: {} (type: {})", logSafe(s.ID), logSafe(s.ChannelType));
    std::string outDir = registryOutputDir();
    auto ch = recorder::NewChannel(s.ID, s.Name, s.Device, s.Duration, s.SampleRate, s.Channels, s.Format,
                                   s.AutoRestart, outDir);
    ch->SetVideoSettings(s);
    // Folder and video settings are set before AddChannel, so no other request finds a
    // half-configured channel. With no folder sent, channel7 gets the folder channel7.
    ch->SetSMBFolder(s.SMBFolder.empty() ? s.ID : s.SMBFolder);
    reg->AddChannel(ch);
    // The id becomes a path part, /rec and channel7 giving /rec/channel7, which is why validation
    // refuses ids with slashes or a double dot.
    std::string dir = outDir + "/" + s.ID;
    base::IgnoreError(base::MkdirAll(dir), "a capture start reports a missing directory itself");
    if (recorder::CapturesVideo(recorder::ParseCaptureKind(s.ChannelType))) {
      base::IgnoreError(base::MkdirAll(dir + "/videos"), "a capture start reports a missing directory itself");
    }
  }
  server::sendJSONResponse(w, 200, Json{{"message", "Channel saved successfully"}, {"status", "ok"}});
}

}  // namespace

void HandleChannels(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    // Stays an empty array when there is no recorder, so the reply is [] with 200 and not an
    // error.
    Json out = Json::array();
    if (auto reg = registry()) {
      // Display reads take each channel's published view: a start in progress never holds them up.
      for (const auto& [id, ch] : reg->GetAllChannels()) out.push_back(listItem(*ch->Snapshot()));
    }
    server::sendJSONResponse(w, 200, out);
    return;
  }
  if (r.method == "POST") {
    saveChannel(w, r);
    return;
  }
  server::sendMethodNotAllowed(w);
}

void HandleChannelsDelete(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"DELETE"})) return;
  constexpr std::string_view prefix = "/api/channels/";
  // The rest of the path is the id: the prefix has 14 characters, so /api/channels/channel7 gives
  // channel7. Only the length is compared here, so the route must pass on only paths that begin
  // with the prefix.
  std::string id = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : std::string();
  if (id.empty()) {
    server::sendJSONError(w, "Channel ID required", 400);
    return;
  }
  base::Logf("Deleting channel: {}", logSafe(id));
  auto reg = registry();
  // A missing recorder and an unknown id give the same 404.
  if (!reg || !reg->DeleteChannel(id)) {
    server::sendJSONError(w, "Channel not found", 404);
    return;
  }
  server::sendJSONResponse(w, 200, Json{{"status", "deleted"}});
}

// Sends the settings under the keys a save body uses, plus the schedule. Without a channel
// parameter it answers for channel1, and an unknown channel gets a plain error instead of a JSON
// one.
void HandleGetConfig(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  auto ch = findChannel(channelParam(r));
  if (!ch) {
    server::sendPlainError(w, "Channel not found", 404);
    return;
  }
  // view must live as long as c, which refers into it. All values come from this one snapshot, so
  // they belong together even if the channel changes meanwhile.
  const auto view = ch->Snapshot();
  const recorder::ChannelInfo& c = *view;
  base::Logf("GetConfig for channel {}: type={}, device={}, video_device={}", logSafe(c.ID), logSafe(c.ChannelType),
             logSafe(c.Device), logSafe(c.VideoDevice));
  Json j = Json::object();
  j["channel_id"] = c.ID;
  j["channel_name"] = c.Name;
  j["channel_type"] = c.ChannelType;
  j["device"] = c.Device;
  j["duration"] = c.Duration;
  j["sample_rate"] = c.SampleRate;
  j["channels"] = c.Channels;
  j["format"] = c.Format;
  j["auto_restart"] = c.AutoRestart;
  j["smb_folder"] = c.SMBFolder;
  j["video_device"] = c.VideoDevice;
  j["video_resolution"] = c.VideoResolution;
  j["video_framerate"] = c.VideoFramerate;
  j["video_bitrate"] = c.VideoBitrate;
  j["video_codec"] = c.VideoCodec;
  j["video_audio_offset"] = c.VideoAudioOffset;
  j["schedule_enabled"] = c.ScheduleEnabled;
  j["start_date"] = c.StartDate;
  j["start_time"] = c.StartTime;
  j["end_date"] = c.EndDate;
  j["end_time"] = c.EndTime;
  j["repeat_daily"] = c.RepeatDaily;
  // The keys are set in an order of their own above; sorted puts them in byte order, with
  // auto_restart first.
  server::sendJSONResponse(w, 200, sorted(j));
}

void HandleGetStatus(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  auto ch = findChannel(channelParam(r));
  if (!ch) {
    server::sendPlainError(w, "Channel not found", 404);
    return;
  }
  const auto view = ch->Snapshot();
  const recorder::ChannelInfo& c = *view;
  // Every open page polls this: the reply is written straight in the wire form, keys in ascending
  // order as a sorted object gives them, with no tree built and copied on the way.
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string body;
  // An estimate that saves reallocations: 192 bytes leave room for keys, flags and numbers.
  // Escaping can make a text longer, and the string then grows by itself.
  body.reserve(192 + c.CurrentFile.size() + c.Device.size() + c.Format.size() + c.Name.size() + c.SMBFolder.size());
  // A new key must be put in its alphabetical place by hand, as result stands between name and
  // sample_rate. Texts go through AppendWireString, which also writes the quotes around them.
  body += "{\"auto_restart\":";
  body += flag(c.AutoRestart);
  body += ",\"channels\":";
  body += std::to_string(c.Channels);
  body += ",\"current_file\":";
  base::AppendWireString(body, fileNameOnly(c.CurrentFile));
  body += ",\"device\":";
  base::AppendWireString(body, c.Device);
  body += ",\"duration\":";
  body += std::to_string(c.Duration);
  body += ",\"format\":";
  base::AppendWireString(body, c.Format);
  body += ",\"is_recording\":";
  body += flag(c.IsRecording);
  body += ",\"name\":";
  base::AppendWireString(body, c.Name);
  body += ",\"result\":true,\"sample_rate\":";
  body += std::to_string(c.SampleRate);
  body += ",\"smb_folder\":";
  base::AppendWireString(body, c.SMBFolder);
  body += "}\n";
  w.header().set("Content-Type", "application/json");
  // The closing newline counts towards the length, so this must follow the last append.
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

// GET returns the devices already known, while POST scans first and returns the new list.
void HandleDevices(ResponseWriter& w, Request& r) {
  std::vector<devices::AudioDevice> list;
  if (r.method == "GET") {
    list = devices::GetManager().GetDevices();
  } else if (r.method == "POST") {
    base::Logf("Manual device scan requested from {}", logSafe(r.remoteAddr));
    list = devices::GetManager().ScanDevices();
  } else {
    server::sendMethodNotAllowed(w);
    return;
  }
  Json out = Json::array();
  for (const auto& d : list) out.push_back(devices::ToJson(d));
  server::sendJSONResponse(w, 200, out);
}

void HandleTestDevice(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  std::string device;
  if (!BodyReader(r.body).text("device", device).ok()) {
    server::sendJSONError(w, "Invalid request body", 400);
    return;
  }
  if (device.empty()) {
    server::sendJSONError(w, "Device name required", 400);
    return;
  }
  // Must come before TestDevice, which is handed the text from the request.
  if (!IsValidAudioDevice(device, scannedDeviceNames())) {
    server::sendJSONError(w, "Invalid device name", 400);
    return;
  }
  auto [working, message] = devices::GetManager().TestDevice(device);
  // A device that fails its test still gets a 200 reply; working and message carry the outcome.
  server::sendJSONResponse(w, 200, Json{{"device", device}, {"message", message}, {"working", working}});
}

}  // namespace sonarch::handlers
