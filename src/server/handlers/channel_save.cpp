#include "server/handlers/channel_save.h"

#include <string_view>
#include <variant>

#include "base/overload.h"
#include "server/body_reader.h"
#include "server/handlers/archive_util.h"
#include "server/handlers/validation.h"

namespace sonarch::handlers {

using base::Overload;

base::Result<ChannelSave> DecodeChannelSave(std::string_view body) {
  server::BodyReader reader{std::string(body)};
  ChannelSave s;
  // The body names the type right after the name; a body with several wrong values is refused for
  // the first in that order.
  auto decode = [&](const database::ChannelField& f) {
    std::visit(Overload{[&](std::string ChannelSave::*m) { reader.text(f.saveKey, s.*m); },
                        [&](int ChannelSave::*m) { reader.integer(f.saveKey, s.*m); },
                        [&](bool ChannelSave::*m) { reader.flag(f.saveKey, s.*m); }},
               f.member);
  };
  const auto& fields = database::kChannelFields;
  for (const char* lead : {"id", "name", "channel_type"}) {
    for (const auto& f : fields) {
      if (std::string_view(f.column) == lead) decode(f);
    }
  }
  for (const auto& f : fields) {
    const std::string_view col = f.column;
    if (col != "id" && col != "name" && col != "channel_type") decode(f);
  }
  if (!reader.ok()) return reader.error("channel save body");
  return s;
}

void NormaliseChannelSave(ChannelSave& s) {
  if (s.Name.empty()) s.Name = s.ID;
  if (s.Duration < 5 || s.Duration > 3600) s.Duration = 60;
  if (s.Channels != 1 && s.Channels != 2) s.Channels = 2;
  // The other fields with a default take it when sent empty or 0 (the type, the sample rate, the
  // format and the camera's resolution, rate, bit rate and codec).
  for (const database::ChannelField& f : database::kChannelFields) {
    std::visit(Overload{[&](std::string ChannelSave::*m) {
                          if ((s.*m).empty() && f.textDefault[0] != '\0') s.*m = f.textDefault;
                        },
                        [&](int ChannelSave::*m) {
                          if (s.*m == 0 && m != &ChannelSave::Channels) s.*m = f.intDefault;
                        },
                        [](bool ChannelSave::*) {}},
               f.member);
  }
}

base::Error ValidateChannelSave(const ChannelSave& s, const std::vector<std::string>& scannedDevices) {
  if (s.ID.empty()) return base::Error("channel_id is required");
  // The id is a directory name: at most NAME_MAX bytes, and nothing a file system or a log line would
  // cut or break (a NUL made "a\u0000b" share the directory "a").
  if (!IsValidChannelID(s.ID)) return base::Error("Invalid channel ID");
  if (!s.Device.empty() && !IsValidAudioDevice(s.Device, scannedDevices)) return base::Error("Invalid device name");
  if (!s.VideoDevice.empty() && !IsValidVideoDevice(s.VideoDevice)) return base::Error("Invalid video device");
  if (!IsValidResolution(s.VideoResolution)) return base::Error("Invalid video resolution");
  if (!IsValidSMBFolder(s.SMBFolder)) return base::Error("Invalid SMB folder");
  return {};
}

}  // namespace sonarch::handlers
