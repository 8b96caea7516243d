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

database::ChannelConfigDB recordOf(const recorder::ChannelInfo& c) {
  database::ChannelConfigDB rec;
  rec.ID = c.ID;
  rec.Name = c.Name;
  rec.Device = c.Device;
  rec.Duration = c.Duration;
  rec.SampleRate = c.SampleRate;
  rec.Channels = c.Channels;
  rec.Format = c.Format;
  rec.AutoRestart = c.AutoRestart;
  rec.SMBFolder = c.SMBFolder;
  rec.ChannelType = c.ChannelType;
  rec.VideoDevice = c.VideoDevice;
  rec.VideoResolution = c.VideoResolution;
  rec.VideoFramerate = c.VideoFramerate;
  rec.VideoBitrate = c.VideoBitrate;
  rec.VideoCodec = c.VideoCodec;
  rec.VideoAudioOffset = c.VideoAudioOffset;
  return rec;
}

void applyVideoFields(recorder::VideoSettings& v, const ChannelSave& s) {
  v.ChannelType = s.ChannelType;
  v.VideoDevice = s.VideoDevice;
  v.VideoResolution = s.VideoResolution;
  v.VideoFramerate = s.VideoFramerate;
  v.VideoBitrate = s.VideoBitrate;
  v.VideoCodec = s.VideoCodec;
  v.VideoAudioOffset = s.VideoAudioOffset;
}

std::vector<std::string> scannedDeviceNames() {
  std::vector<std::string> names;
  for (const auto& d : devices::GetManager().GetDevices()) names.push_back(d.Name);
  return names;
}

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

  if (findChannel(s.ChannelID)) {
    base::Logf("Updating existing channel: {} (type: {})", logSafe(s.ChannelID), logSafe(s.ChannelType));
    recorder::ChannelConfig cfg;
    cfg.ID = s.ChannelID;
    cfg.Name = s.ChannelName;
    cfg.Device = s.Device;
    cfg.Duration = s.Duration;
    cfg.SampleRate = s.SampleRate;
    cfg.Channels = s.Channels;
    cfg.Format = s.Format;
    cfg.AutoRestart = s.AutoRestart;
    cfg.SMBFolder = s.SMBFolder;
    reg->UpdateChannel(s.ChannelID, cfg);
    if (auto ch = findChannel(s.ChannelID)) {
      recorder::VideoSettings v = ch->GetVideoSettings();
      applyVideoFields(v, s);
      ch->SetVideoSettings(v);
      base::IgnoreError(database::GetDB()->SaveChannel(recordOf(ch->Info())),
          "the store logs its own failures; the reply stays");
    }
  } else {
    base::Logf("Creating new channel: {} (type: {})", logSafe(s.ChannelID), logSafe(s.ChannelType));
    std::string outDir = registryOutputDir();
    auto ch = recorder::NewChannel(s.ChannelID, s.ChannelName, s.Device, s.Duration, s.SampleRate, s.Channels,
                                   s.Format, s.AutoRestart, outDir);
    recorder::VideoSettings v = ch->GetVideoSettings();
    applyVideoFields(v, s);
    ch->SetVideoSettings(v);
    ch->SetSMBFolder(s.SMBFolder.empty() ? s.ChannelID : s.SMBFolder);
    reg->AddChannel(ch);
    std::string dir = outDir + "/" + s.ChannelID;
    base::IgnoreError(base::MkdirAll(dir), "a capture start reports a missing directory itself");
    if (s.ChannelType == "video" || s.ChannelType == "both") base::IgnoreError(base::MkdirAll(dir + "/videos"),
        "a capture start reports a missing directory itself");
  }
  server::sendJSONResponse(w, 200, Json{{"message", "Channel saved successfully"}, {"status", "ok"}});
}

}  // namespace

void HandleChannels(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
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
  std::string id = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : std::string();
  if (id.empty()) {
    server::sendJSONError(w, "Channel ID required", 400);
    return;
  }
  base::Logf("Deleting channel: {}", logSafe(id));
  auto reg = registry();
  if (!reg || !reg->DeleteChannel(id)) {
    server::sendJSONError(w, "Channel not found", 404);
    return;
  }
  server::sendJSONResponse(w, 200, Json{{"status", "deleted"}});
}

void HandleGetConfig(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  auto ch = findChannel(channelParam(r));
  if (!ch) {
    server::sendPlainError(w, "Channel not found", 404);
    return;
  }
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
  Json j = Json::object();
  j["is_recording"] = c.IsRecording;
  j["current_file"] = fileNameOnly(c.CurrentFile);
  j["duration"] = c.Duration;
  j["auto_restart"] = c.AutoRestart;
  j["sample_rate"] = c.SampleRate;
  j["channels"] = c.Channels;
  j["format"] = c.Format;
  j["device"] = c.Device;
  j["name"] = c.Name;
  j["smb_folder"] = c.SMBFolder;
  j["result"] = true;
  server::sendJSONResponse(w, 200, sorted(j));
}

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
  auto body = base::ParseJson(r.body);
  std::string device;
  bool ok = body.ok() && (body->is_object() || body->is_null());
  if (ok && body->is_object()) {
    auto it = body->find("device");
    if (it != body->end() && !it->is_null()) {
      if (it->is_string()) {
        device = it->get<std::string>();
      } else {
        ok = false;
      }
    }
  }
  if (!ok) {
    server::sendJSONError(w, "Invalid request body", 400);
    return;
  }
  if (device.empty()) {
    server::sendJSONError(w, "Device name required", 400);
    return;
  }
  if (!IsValidAudioDevice(device, scannedDeviceNames())) {
    server::sendJSONError(w, "Invalid device name", 400);
    return;
  }
  auto [working, message] = devices::GetManager().TestDevice(device);
  server::sendJSONResponse(w, 200, Json{{"device", device}, {"message", message}, {"working", working}});
}

}  // namespace sonarch::handlers
