#include "server/handlers/live.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing/log_capture.h"
#include "recorder/channel.h"
#include "server/handlers/live_stream.h"

namespace sonarch::handlers {
namespace {

using Args = std::vector<std::string>;

TEST(LiveAudio, HeaderTableAndCommand) {
  const struct {
    int rate, channels;
    uint32_t byteRate;
    uint16_t block;
  } cases[] = {{8000, 1, 16000, 2}, {48000, 2, 192000, 4}, {16000, 1, 32000, 2}};
  for (const auto& c : cases) {
    const std::string h = liveWavHeader(c.rate, c.channels);
    ASSERT_EQ(h.size(), 44u);
    auto u32 = [&](size_t off) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(h[off + i]);
      return v;
    };
    auto u16 = [&](size_t off) { return static_cast<uint16_t>(u32(off) & 0xffff); };
    EXPECT_EQ(h.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), 0u);
    EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1);
    EXPECT_EQ(u16(22), c.channels);
    EXPECT_EQ(u32(24), static_cast<uint32_t>(c.rate));
    EXPECT_EQ(u32(28), c.byteRate);
    EXPECT_EQ(u16(32), c.block);
    EXPECT_EQ(u16(34), 16);
    EXPECT_EQ(h.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 0xffffffffu);
  }
  EXPECT_EQ(liveAudioCommand("", 8000, 1),
            (Args{"arecord", "-D", "default", "-r", "8000", "-c", "1", "-f", "S16_LE", "-t", "raw", "-"}));
  EXPECT_EQ(liveAudioCommand("hw:1,0", 48000, 2)[2], "hw:1,0");
}

TEST(LiveSlots, FourPerAddressEightInAllGivenBackWhenDropped) {
  std::vector<std::unique_ptr<LiveSlot>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(LiveSlot::Take("10.0.0.1:" + std::to_string(5000 + i)));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(LiveSlot::Take("10.0.0.1:6000")) << "the fifth from one address";
  for (const char* other : {"10.0.0.2:1", "10.0.0.2:2", "10.0.0.3:1", "[::1]:80"}) {
    held.push_back(LiveSlot::Take(other));
    ASSERT_TRUE(held.back()) << other;
  }
  EXPECT_FALSE(LiveSlot::Take("10.0.0.9:1")) << "the ninth in all";
  held.erase(held.begin());  // a stream of the first address ends
  held.push_back(LiveSlot::Take("10.0.0.1:6001"));
  EXPECT_TRUE(held.back()) << "its slot comes back";
  EXPECT_FALSE(LiveSlot::Take("10.0.0.9:1"));
  held.clear();
  for (int i = 0; i < 8; ++i) {
    held.push_back(LiveSlot::Take("10.0.1." + std::to_string(i) + ":1"));
    EXPECT_TRUE(held.back()) << "every slot came back: " << i;
  }
}

recorder::ChannelInfo camera(std::string type, std::string device, std::string url = "", int fps = 30,
                             std::string res = "1280x720") {
  recorder::ChannelInfo c;
  c.ChannelType = "video";
  c.VideoDeviceType = std::move(type);
  c.VideoDevice = std::move(device);
  c.VideoRTSPUrl = std::move(url);
  c.VideoFramerate = fps;
  c.VideoResolution = std::move(res);
  return c;
}

TEST(LiveVideo, InputArgumentTable) {
  int asked = 0;
  auto yes = [&](const std::string&) { return ++asked, true; };
  auto no = [&](const std::string&) { return ++asked, false; };
  const std::string url = "rtsp://op:pw@10.0.0.9:554/cam";
  const struct {
    recorder::ChannelInfo c;
    bool mjpeg;
    Args want;
    const char* refusal;
  } cases[] = {
      {camera("usb", "/dev/video0"),
       true,
       {"-f", "v4l2", "-input_format", "mjpeg", "-framerate", "30", "-video_size", "1280x720", "-i", "/dev/video0"},
       ""},
      {camera("usb", "/dev/video0"),
       false,
       {"-f", "v4l2", "-framerate", "30", "-video_size", "1280x720", "-i", "/dev/video0"},
       ""},
      {camera("", "/dev/video2", "", 0, ""),
       false,  // empty type is "usb"; the stream's defaults
       {"-f", "v4l2", "-framerate", "15", "-video_size", "640x480", "-i", "/dev/video2"},
       ""},
      {camera("usb", "/dev/video0", "", -3, ""),
       false,
       {"-f", "v4l2", "-framerate", "15", "-video_size", "640x480", "-i", "/dev/video0"},
       ""},
      {camera("usb", ""), true, {}, "Video device not configured"},
      {camera("usb", "/etc/passwd"), true, {}, "Invalid video device"},
      {camera("usb", "/dev/video0 -y /tmp/x"), true, {}, "Invalid video device"},
      {camera("rtsp", "", url),
       true,
       {"-rtsp_transport", "tcp", "-rtsp_flags", "prefer_tcp", "-timeout", "5000000", "-i", url},
       ""},
      {camera("rtsp", "/dev/video0", ""), true, {}, "RTSP URL not configured"},
      {camera("ip", "", "http://10.0.0.9/mjpg"), true, {"-i", "http://10.0.0.9/mjpg"}, ""},
      {camera("ip", "", ""), true, {}, "RTSP URL not configured"},
      {camera("onvif", "/dev/video0", url), true, {}, "Unsupported video device type"},
  };
  for (const auto& c : cases) {
    asked = 0;
    auto got = videoStreamInput(c.c, c.mjpeg ? std::function<bool(const std::string&)>(yes) : no);
    const std::string label = c.c.VideoDeviceType + " " + c.c.VideoDevice + " " + c.c.VideoRTSPUrl;
    if (*c.refusal) {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().message(), c.refusal) << label;
    } else {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << label;
    }
    // Only a well-formed USB camera is asked (the question runs a program).
    const bool usbOK = c.want.size() > 1 && c.want[1] == "v4l2";
    EXPECT_EQ(asked, usbOK ? 1 : 0) << label;
  }
  EXPECT_EQ(videoStreamOutput(),
            (Args{"-f", "mp4", "-movflags", "frag_keyframe+empty_moov", "-c:v", "libx264", "-preset", "ultrafast",
                  "-tune", "zerolatency", "-crf", "30", "-pix_fmt", "yuv420p", "-g", "60", "-b:v", "800k", "-"}));
}

// The real ffmpeg against an RTSP peer that accepts and then stays silent: "-timeout" ends it after
// about 5 s (ffmpeg here refuses "-stimeout"), and the URL it prints reaches the log without its password.
TEST(LiveVideo, SilentRTSPPeerEndsAndItsPasswordStaysOutOfTheLog) {
  if (!base::LookPath("ffmpeg").ok()) GTEST_SKIP() << "ffmpeg not installed";
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "rtsp://op:S3cr3t-pw@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/cam";

  auto input = videoStreamInput(camera("rtsp", "", url), nullptr);
  ASSERT_TRUE(input.ok());
  Args argv{"ffmpeg", "-hide_banner", "-nostdin"};
  argv.insert(argv.end(), input->begin(), input->end());
  for (auto& o : videoStreamOutput()) argv.push_back(o);
  base::SpawnOptions o;
  o.argv = argv;
  o.out = base::Stdio::Null;
  o.err = base::Stdio::Pipe;
  auto p = base::Process::Spawn(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  const int peer = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);  // accepted, never answered
  EXPECT_GE(peer, 0);

  std::optional<base::testing::LogCapture> log(std::in_place);
  const auto t0 = std::chrono::steady_clock::now();
  logVideoStreamErrors((*p)->StderrFd());  // returns at the end of the error output
  const base::ExitStatus st = (*p)->Wait();
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::vector<std::string> lines = log->lines();
  log.reset();
  ::close(peer);
  ::close(lfd);

  EXPECT_FALSE(st.success());
  EXPECT_LT(took, std::chrono::seconds(30));
  bool sawURL = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
    EXPECT_NE(line.find("ffmpeg stream: "), std::string::npos) << line;
    if (line.find("rtsp://op:********@127.0.0.1") != std::string::npos) sawURL = true;
  }
  EXPECT_TRUE(sawURL) << "ffmpeg did not print the address";
}

}  // namespace
}  // namespace sonarch::handlers
