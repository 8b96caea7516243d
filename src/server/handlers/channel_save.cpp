#include "server/handlers/channel_save.h"

#include <algorithm>

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "server/handlers/archive_util.h"
#include "server/handlers/validation.h"

namespace sonarch::handlers {

namespace {

using base::Json;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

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
  // The body names the type right after the name; a body with several wrong values is refused for
  // the first in that order.
  auto decode = [&](const database::ChannelField& f) {
    return std::visit(Overload{[&](std::string ChannelSave::*m) { return readText(j, f.saveKey, s.*m); },
                               [&](int ChannelSave::*m) { return readInt(j, f.saveKey, s.*m); },
                               [&](bool ChannelSave::*m) { return readBool(j, f.saveKey, s.*m); }},
                      f.member);
  };
  const auto& fields = database::kChannelFields;
  for (const char* lead : {"id", "name", "channel_type"}) {
    for (const auto& f : fields) {
      if (std::string_view(f.column) != lead) continue;
      if (auto err = decode(f)) return err;
    }
  }
  for (const auto& f : fields) {
    const std::string_view col = f.column;
    if (col == "id" || col == "name" || col == "channel_type") continue;
    if (auto err = decode(f)) return err;
  }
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
