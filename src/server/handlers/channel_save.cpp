#include "server/handlers/channel_save.h"

#include <algorithm>

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "server/handlers/archive_util.h"
#include "server/handlers/validation.h"

namespace sonarch::handlers {

namespace {

using base::Json;

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

base::Error mismatch(const Json& v, std::string_view key, std::string_view want) {
  std::string shown = typeName(v) == "number" ? "number " + v.dump() : typeName(v);
  return base::Errorf("cannot unmarshal {} into field {} of type {}", shown, key, want);
}

base::Error readText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return mismatch(*it, key, "string");
  out = it->get<std::string>();
  return {};
}

base::Error readInt(const Json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    bool fits = it->is_number_unsigned()
                    ? it->get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
                    : it->get<int64_t>() >= std::numeric_limits<int>::min() &&
                          it->get<int64_t>() <= std::numeric_limits<int>::max();
    if (fits) {
      out = static_cast<int>(it->get<int64_t>());
      return {};
    }
  }
  return mismatch(*it, key, "int");
}

base::Error readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return mismatch(*it, key, "bool");
  out = it->get<bool>();
  return {};
}

}  // namespace

base::Result<ChannelSave> DecodeChannelSave(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return base::Error(what);
  }
  ChannelSave s;
  if (j.is_null()) return s;
  if (!j.is_object()) return base::Errorf("cannot unmarshal {} into a channel save body", typeName(j));
  for (auto err : {readText(j, "channel_id", s.ChannelID), readText(j, "channel_name", s.ChannelName),
                   readText(j, "channel_type", s.ChannelType), readText(j, "device", s.Device),
                   readInt(j, "duration", s.Duration), readInt(j, "sample_rate", s.SampleRate),
                   readInt(j, "channels", s.Channels), readText(j, "format", s.Format),
                   readBool(j, "auto_restart", s.AutoRestart), readText(j, "smb_folder", s.SMBFolder),
                   readText(j, "video_device", s.VideoDevice), readText(j, "video_resolution", s.VideoResolution),
                   readInt(j, "video_framerate", s.VideoFramerate), readInt(j, "video_bitrate", s.VideoBitrate),
                   readText(j, "video_codec", s.VideoCodec), readInt(j, "video_audio_offset", s.VideoAudioOffset)}) {
    if (err) return err;
  }
  return s;
}

void NormaliseChannelSave(ChannelSave& s) {
  if (s.ChannelName.empty()) s.ChannelName = s.ChannelID;
  if (s.ChannelType.empty()) s.ChannelType = "audio";
  if (s.Duration < 5 || s.Duration > 3600) s.Duration = 60;
  if (s.SampleRate == 0) s.SampleRate = 16000;
  if (s.Channels != 1 && s.Channels != 2) s.Channels = 2;
  if (s.Format.empty()) s.Format = "low";
  if (s.VideoResolution.empty()) s.VideoResolution = "1280x720";
  if (s.VideoFramerate == 0) s.VideoFramerate = 30;
  if (s.VideoBitrate == 0) s.VideoBitrate = 2000;
  if (s.VideoCodec.empty()) s.VideoCodec = "libx264";
}

base::Error ValidateChannelSave(const ChannelSave& s, const std::vector<std::string>& scannedDevices) {
  if (s.ChannelID.empty()) return base::Error("channel_id is required");
  // The id is a directory name: at most NAME_MAX bytes, and nothing a file system or a log line would
  // cut or break (a NUL made "a\u0000b" share the directory "a").
  if (!IsValidChannelID(s.ChannelID)) return base::Error("Invalid channel ID");
  if (!s.Device.empty() && !IsValidAudioDevice(s.Device, scannedDevices)) return base::Error("Invalid device name");
  if (!s.VideoDevice.empty() && !IsValidVideoDevice(s.VideoDevice)) return base::Error("Invalid video device");
  if (!IsValidResolution(s.VideoResolution)) return base::Error("Invalid video resolution");
  if (!IsValidSMBFolder(s.SMBFolder)) return base::Error("Invalid SMB folder");
  return {};
}

}  // namespace sonarch::handlers
