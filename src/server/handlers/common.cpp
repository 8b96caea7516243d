/*
 * Answers what several endpoints need to know: which recorder and channel a request means, where
 * recordings lie, and whether a channel's devices may be handed to a capture program. The recorder
 * is fetched anew on each call and may be null, so the lookups then return null or an empty text.
 * No state is kept here.
 */
#include "server/handlers/common.h"

#include <limits>

#include "base/log.h"
#include "database/database.h"
#include "devices/device_manager.h"
#include "recorder/channel.h"
#include "recorder/recorder.h"
#include "server/handlers/validation.h"
#include "server/server.h"

namespace sonarch::handlers {

std::shared_ptr<recorder::Recorder> registry() { return server::serverRecorder(); }

std::shared_ptr<recorder::Channel> findChannel(const std::string& id) {
  auto reg = registry();
  if (!reg) return nullptr;
  auto [ch, found] = reg->GetChannel(id);
  return found ? ch : nullptr;
}

std::string registryOutputDir() {
  auto reg = registry();
  return reg ? reg->GetOutputDir() : std::string();
}

std::string recordingsRoot() {
  auto v = database::GetDB()->GetSetting("recordings_dir");
  // An unreadable setting and an empty one both fall through to the recorder's directory.
  if (v.ok() && !v->empty()) return *v;
  return registryOutputDir();
}

std::string channelParam(const server::Request& r) {
  std::string id = r.queryValue("channel");
  return id.empty() ? "channel1" : id;
}

base::Json sorted(const base::Json& j) {
  std::map<std::string, base::Json> m;
  // std::map keeps its keys in byte order, which is what sorts the object.
  for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = it.value();
  return base::ObjectFromMap(m);
}

std::string logSafe(const std::string& s) { return base::EscapeForLog(s); }

std::string fileNameOnly(const std::string& path) {
  // /rec/a.wav gives a.wav, and a path that ends in a slash gives an empty name.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Error checkAudioDevice(const std::string& device) {
  if (device.empty()) return base::NoError();
  std::vector<std::string> scanned;
  for (const auto& d : devices::GetManager().GetDevices()) scanned.push_back(d.Name);
  if (!IsValidAudioDevice(device, scanned)) return base::Error("Invalid device name");
  return base::NoError();
}

base::Error checkVideoDevice(const std::string& path) {
  if (!path.empty() && !IsValidVideoDevice(path)) return base::Error("Invalid video device");
  return base::NoError();
}

base::Error checkCaptureDevices(const recorder::Channel& ch) {
  const recorder::ChannelInfo info = ch.Info();
  const recorder::CaptureKind kind = recorder::ParseCaptureKind(info.ChannelType);
  if (recorder::CapturesAudio(kind)) {
    // The audio check comes first, so its error is the one reported when both devices are bad.
    if (auto err = checkAudioDevice(info.Device)) return err;
  }
  if (recorder::CapturesVideo(kind) && info.VideoDeviceType != "rtsp") return checkVideoDevice(info.VideoDevice);
  return base::NoError();
}

}  // namespace sonarch::handlers
