// "/api/live-stream": the channel's audio input as an endless WAV, from an arecord of the stream's own.

#include <string>

#include "base/lines.h"
#include "base/log.h"
#include "base/vformat.h"
#include "optimization/profile.h"
#include "recorder/channel.h"
#include "server/handlers/common.h"
#include "server/handlers/live.h"
#include "server/handlers/live_stream.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string liveWavHeader(int sampleRate, int channels) {
  const auto rate = static_cast<uint32_t>(sampleRate);
  const auto ch = static_cast<uint32_t>(channels);
  std::string h;
  h.reserve(44);
  h += "RIFF";
  putLE(h, 0, 4);  // open length: the chunk sizes stay unknown
  h += "WAVEfmt ";
  putLE(h, 16, 4);
  putLE(h, 1, 2);  // PCM
  putLE(h, ch, 2);
  putLE(h, rate, 4);
  putLE(h, rate * ch * 2, 4);
  putLE(h, ch * 2, 2);
  putLE(h, 16, 2);
  h += "data";
  putLE(h, 0xffffffffu, 4);
  return h;
}

std::vector<std::string> liveAudioCommand(const std::string& device, int sampleRate, int channels) {
  return {"arecord",
          "-D",
          device.empty() ? std::string("default") : device,
          "-r",
          std::to_string(sampleRate),
          "-c",
          std::to_string(channels),
          "-f",
          "S16_LE",
          "-t",
          "raw",
          "-"};
}

void HandleLiveStream(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET"})) return;
  const std::string id = channelParam(r);
  const std::string idLog = logSafe(id);
  base::Logf("Live stream request for channel {}", idLog);
  auto ch = findChannel(id);
  if (!ch) {
    server::sendJSONError(w, "Channel not found", 404);
    return;
  }
  const recorder::ChannelInfo info = ch->Info();  // one read under the channel's read lock
  if (auto err = checkAudioDevice(info.Device)) {
    server::sendJSONError(w, err.message(), 400);
    return;
  }
  const auto slot = LiveSlot::Take(r.remoteAddr);
  if (!slot) {
    base::Logf("Live stream refused for channel {}: {}", idLog, kLiveStreamsBusy);
    server::sendJSONError(w, kLiveStreamsBusy, 503);
    return;
  }
  const std::string device = info.Device.empty() ? "default" : info.Device;
  const int rate = info.SampleRate == 0 ? 16000 : info.SampleRate;
  const int channels = info.Channels == 0 ? 1 : info.Channels;
  base::Logf("Starting live stream for channel {} from device {} ({} Hz, {} ch)", idLog, device, rate, channels);

  server::Headers& h = w.header();
  h.set("Content-Type", "audio/wav");
  h.set("Cache-Control", "no-cache, no-store, must-revalidate");
  h.set("Connection", "keep-alive");
  h.set("Access-Control-Allow-Origin", "*");
  w.writeHeader(200);
  w.limitSendBuffer(kLiveSendBuffer);
  if (!w.write(liveWavHeader(rate, channels)) || !w.flush()) {
    base::Logf("Failed to write WAV header: {}", w.writeError());
    return;
  }

  const std::vector<std::string> argv = liveAudioCommand(device, rate, channels);
  base::Logf("Live stream command: arecord {}",
             base::FormatList(std::vector<std::string>(argv.begin() + 1, argv.end())));
  auto started = LiveProgram::Start(argv);
  if (!started) {
    const std::string& msg = started.error().message();
    if (started.error().is(base::ErrorKind::Pipe)) {
      base::Logf("Error creating stdout pipe: {}", msg);
    } else {
      base::Logf("Error starting arecord: {}", msg);
    }
    return;
  }
  LiveProgram& program = **started;
  program.readErrors([](int fd) {
    (void)base::ReadPieces(fd, 256, [](std::string_view piece) {
      while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.remove_suffix(1);
      if (!piece.empty()) base::Logf("arecord live stream: {}", base::EscapeForLog(piece));
    });
  });
  const size_t chunk = optimization::GetProfile().IsARM ? 4096 : 8192;
  program.copyTo(w, chunk, "Live stream", idLog);
  program.finish();
  base::Logf("Live stream ended for channel {}", idLog);
}

}  // namespace sonarch::handlers
