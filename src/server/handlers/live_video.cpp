// "/api/video-stream": the channel's camera as an endless fragmented MP4 (H.264, no audio), from an
// ffmpeg of the stream's own; HEAD only tells whether the stream is available.

#include <string>

#include "base/lines.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/vformat.h"
#include "recorder/channel.h"
#include "server/handlers/common.h"
#include "server/handlers/live.h"
#include "server/handlers/live_stream.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

constexpr size_t kVideoChunk = 8192;
constexpr size_t kMaxErrorLine = 64 * 1024;

}  // namespace

base::Result<std::vector<std::string>> videoStreamInput(const recorder::ChannelInfo& c,
                                                        const std::function<bool(const std::string&)>& mjpeg) {
  const std::string type = c.VideoDeviceType.empty() ? "usb" : c.VideoDeviceType;
  if (type == "usb") {
    if (c.VideoDevice.empty()) return base::Error("Video device not configured");
    if (auto err = checkVideoDevice(c.VideoDevice)) return err;
    std::vector<std::string> in{"-f", "v4l2"};
    if (mjpeg && mjpeg(c.VideoDevice)) {
      in.push_back("-input_format");
      in.push_back("mjpeg");
    }
    in.push_back("-framerate");
    in.push_back(std::to_string(c.VideoFramerate < 1 ? 15 : c.VideoFramerate));
    in.push_back("-video_size");
    in.push_back(c.VideoResolution.empty() ? "640x480" : c.VideoResolution);
    in.push_back("-i");
    in.push_back(c.VideoDevice);
    return in;
  }
  if (type == "rtsp" || type == "ip") {
    if (c.VideoRTSPUrl.empty()) return base::Error("RTSP URL not configured");
    if (type == "ip") return std::vector<std::string>{"-i", c.VideoRTSPUrl};
    // ffmpeg here has no "-stimeout"; "-timeout" (microseconds) ends a silent peer the same way.
    return std::vector<std::string>{"-rtsp_transport", "tcp",     "-rtsp_flags", "prefer_tcp",
                                    "-timeout",        "5000000", "-i",          c.VideoRTSPUrl};
  }
  return base::Error("Unsupported video device type");
}

std::vector<std::string> videoStreamOutput() {
  return {"-f",       "mp4",         "-movflags", "frag_keyframe+empty_moov",
          "-c:v",     "libx264",     "-preset",   "ultrafast",
          "-tune",    "zerolatency", "-crf",      "30",
          "-pix_fmt", "yuv420p",     "-g",        "60",
          "-b:v",     "800k",        "-"};
}

void logVideoStreamErrors(int fd) {
  (void)base::ReadLines(fd, kMaxErrorLine, [](std::string_view line) {
    base::Logf("ffmpeg stream: {}", base::EscapeForLog(base::MaskURLCredentials(line)));
  });
}

void HandleVideoStream(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"GET", "HEAD"})) return;
  const std::string id = r.queryValue("channel");
  if (id.empty()) {
    server::sendJSONError(w, "Channel ID required", 400);
    return;
  }
  const std::string idLog = logSafe(id);
  base::Logf("Video stream request for channel {}", idLog);
  auto ch = findChannel(id);
  if (!ch) {
    base::Logf("Channel {} not found", idLog);
    server::sendJSONError(w, "Channel not found", 404);
    return;
  }
  const recorder::ChannelInfo info = ch->Info();  // one read under the channel's read lock
  if (!recorder::CapturesVideo(recorder::ParseCaptureKind(info.ChannelType))) {
    server::sendJSONError(w, "Channel does not support video", 400);
    return;
  }
  auto input = videoStreamInput(info, recorder::SupportsMJPEG);
  if (!input) {
    server::sendJSONError(w, input.error().message(), 400);
    return;
  }
  if (r.method == "HEAD") {
    w.header().set("Content-Type", "video/mp4");
    w.writeHeader(200);
    return;
  }

  const auto slot = LiveSlot::Take(r.remoteAddr);
  if (!slot) {
    base::Logf("Video stream refused for channel {}: {}", idLog, kLiveStreamsBusy);
    server::sendJSONError(w, kLiveStreamsBusy, 503);
    return;
  }
  base::Logf("Starting video stream for channel {}", idLog);
  w.limitSendBuffer(kLiveSendBuffer);
  server::Headers& h = w.header();
  h.set("Content-Type", "video/mp4");
  h.set("Cache-Control", "no-cache, no-store, must-revalidate");
  h.set("Connection", "keep-alive");
  h.set("Access-Control-Allow-Origin", "*");

  std::vector<std::string> args = *input;
  for (auto& a : videoStreamOutput()) args.push_back(std::move(a));
  base::Logf("Video stream command: ffmpeg {}", base::MaskURLCredentials(base::FormatList(args)));
  args.insert(args.begin(), "ffmpeg");
  auto started = LiveProgram::Start(args);
  if (!started) {
    const std::string& msg = started.error().message();
    base::Logf("{}: {}",
               started.error().is(base::ErrorKind::Pipe) ? "Error creating stdout pipe" : "Error starting ffmpeg", msg);
    server::sendJSONError(w, msg, 500);
    return;
  }
  LiveProgram& program = **started;
  program.readErrors(logVideoStreamErrors);
  program.copyTo(w, kVideoChunk, "Video stream", idLog);
  program.finish();
  base::Logf("Video stream ended for channel {}", idLog);
}

}  // namespace sonarch::handlers
