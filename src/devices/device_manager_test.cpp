#include "devices/device_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "base/testing/scoped_timings.h"
#include "optimization/timings.h"

namespace sonarch::devices {
namespace {

using namespace std::chrono_literals;

// Before any thread exists: the doubles first on PATH, a private TMPDIR to watch for leftovers, and a
// private XDG_RUNTIME_DIR beside it. Without the latter every PulseAudio client (arecord through ALSA's
// pulse configuration, even for "null"; pactl) keeps its runtime directory as "pulse-*" in TMPDIR,
// linked from ~/.config/pulse, and makes a new one whenever that link has gone stale: an entry in the
// watched TMPDIR that no code of ours made.
struct Env {
  std::string tmp, runtime;
  Env() {
    const std::string path = std::string(SONARCH_FAKES_DIR) + ":" + ::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    char t[] = "/tmp/devices-test-XXXXXX";
    tmp = ::mkdtemp(t);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    char r[] = "/tmp/devices-test-runtime-XXXXXX";
    runtime = ::mkdtemp(r);  // mode 0700, as PulseAudio requires
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~Env() {
    ::rmdir(tmp.c_str());
    const std::string pulse = runtime + "/pulse";
    ::rmdir(pulse.c_str());
    ::rmdir(runtime.c_str());
  }
} g_env;

int entriesIn(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

// `arecord -L` as alsa-utils 1.2.8 prints it on this kind of machine.
const char* kArecordListing =
    "null\n"
    "    Discard all samples (playback) or generate zero samples (capture)\n"
    "pulse\n"
    "    PulseAudio Sound Server\n"
    "default\n"
    "    Playback/recording through the PulseAudio sound server\n"
    "sysdefault:CARD=PCH\n"
    "    HDA Intel PCH, ALC892 Analog\n"
    "    Default Audio Device\n"
    "front:CARD=PCH,DEV=0\n"
    "    HDA Intel PCH, ALC892 Analog\n"
    "    Front output / input\n"
    "   Description\n"
    "   Headset: microphone\n"
    "hw:CARD=PCH,DEV=0\n"
    "    HDA Intel PCH, ALC892 Analog\n"
    "    Direct hardware device without any conversions\n"
    "plughw:CARD=Device,DEV=0\n"
    "    USB Audio Device, USB Audio\n"
    "    Hardware device with all software conversions\n"
    "\n";

// /proc/asound/cards with an on-board card and a USB card.
const char* kCards =
    " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
    "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
    " 1 [Device         ]: USB-Audio - USB Audio Device\n"
    "                      C-Media Electronics Inc. USB Audio Device at usb-0000:00:14.0-1, full speed\n";

// `pactl list sources` (pulseaudio-utils 16.1), shortened to the fields that matter plus their neighbours.
const char* kPactlSources =
    "Source #0\n"
    "\tState: SUSPENDED\n"
    "\tName: nullsink.monitor\n"
    "\tDescription: Monitor of Null Output\n"
    "\tDriver: module-null-sink.c\n"
    "\tProperties:\n"
    "\t\tdevice.description = \"Monitor of Null Output\"\n"
    "\t\tdevice.class = \"monitor\"\n"
    "\n"
    "Source #1\n"
    "\tState: IDLE\n"
    "\tName: sine\n"
    "\tDescription: Sine source at 440 Hz\n"
    "\tDriver: module-sine-source.c\n"
    "\tProperties:\n"
    "\t\tdevice.description = \"Sine source at 440 Hz\"\n";

TEST(DeviceParsers, ArecordListingTakesFirstColumnNamesOnly) {
  auto devs = parseArecordOutput(kArecordListing);
  std::vector<std::string> names;
  for (const auto& d : devs) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"null", "pulse", "default", "sysdefault:CARD=PCH", "front:CARD=PCH,DEV=0",
                                             "hw:CARD=PCH,DEV=0", "plughw:CARD=Device,DEV=0"}));
  EXPECT_EQ(devs[2].Description, "Default audio device");
  EXPECT_EQ(devs[1].Description, "PulseAudio device: pulse");
  EXPECT_EQ(devs[5].Card, "0");  // hw:CARD=..., not numbers
  EXPECT_EQ(devs[5].Device, "0");
  EXPECT_EQ(devs[5].Description, "Hardware device (Card 0, Device 0) - direct access");
  for (const auto& d : devs) {
    EXPECT_EQ(d.Channels, 2);
    EXPECT_FALSE(d.Working);
  }
  // A line that is neither a plain name nor has a colon is no device; neither is an indented one.
  EXPECT_TRUE(parseArecordOutput("Some words here\n   indented:colon\n    single\n").empty());
}

TEST(DeviceParsers, CardNumbersAndDescriptions) {
  EXPECT_EQ(extractCardDeviceNumbers("plughw:2,3"), (std::pair<std::string, std::string>{"2", "3"}));
  EXPECT_EQ(extractCardDeviceNumbers("hw:10,0"), (std::pair<std::string, std::string>{"10", "0"}));
  EXPECT_EQ(extractCardDeviceNumbers("hw:CARD=PCH,DEV=0"), (std::pair<std::string, std::string>{"0", "0"}));
  EXPECT_EQ(extractCardDeviceNumbers("default"), (std::pair<std::string, std::string>{"0", "0"}));

  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"default", "Default audio device"},
      {"sysdefault", "System default device"},
      {"hw:1,2", "Hardware device (Card 1, Device 2) - direct access"},
      {"plughw:1,2", "Hardware device with conversion (Card 1, Device 2) - automatic format conversion"},
      {"front:CARD=USBMic", "USB audio device: front:CARD=USBMic"},
      {"hdmi:CARD=HDMI,DEV=0", "HDMI audio device: hdmi:CARD=HDMI,DEV=0"},
      {"pulse", "PulseAudio device: pulse"},
      {"Pulse", "Audio device: Pulse"},  // "pulse" is matched in lower case only
      {"dmix:CARD=0", "Audio mixer: dmix:CARD=0"},
      {"null", "Audio device: null"},
  };
  for (const auto& c : cases) {
    auto [card, dev] = extractCardDeviceNumbers(c.name);
    EXPECT_EQ(getDeviceDescription(c.name, card, dev), c.want) << c.name;
  }
}

TEST(DeviceParsers, SoundCardsKeepTheIdPadding) {
  auto devs = parseCardDevices(kCards);
  ASSERT_EQ(devs.size(), 4u);
  EXPECT_EQ(devs[0].Name, "hw:0,0");
  EXPECT_EQ(devs[0].Description, "HDA-Intel - HDA Intel PCH - PCH             (Card 0, direct access)");
  EXPECT_EQ(devs[1].Name, "plughw:0,0");
  EXPECT_EQ(devs[1].Description, "HDA-Intel - HDA Intel PCH - PCH             (Card 0, with conversion)");
  EXPECT_EQ(devs[2].Name, "hw:1,0");
  EXPECT_EQ(devs[2].Card, "1");
  EXPECT_EQ(devs[2].Device, "0");

  auto usb = parseUSBDevices(kCards);
  ASSERT_EQ(usb.size(), 2u);
  EXPECT_EQ(usb[0].Name, "hw:1,0");
  EXPECT_EQ(usb[0].Description, "USB AUDIO: USB-Audio - USB Audio Device - Device          (Card 1, direct access)");
}

TEST(DeviceParsers, PulseSourcesSkipMonitors) {
  auto devs = parsePulseAudioSources(kPactlSources);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].Name, "sine");
  EXPECT_EQ(devs[0].Card, "pulse");
  EXPECT_EQ(devs[0].Device, "0");
  EXPECT_EQ(devs[0].Description, "PulseAudio: Sine source at 440 Hz");
}

TEST(DeviceParsers, MergeEarlierSourceWinsAndFallback) {
  auto all = mergeDeviceSources(std::string("hw:1,0\n    listed by arecord\n"), std::string(kCards),
                                std::string(kPactlSources));
  std::vector<std::string> names;
  for (const auto& d : all) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"hw:0,0", "hw:1,0", "plughw:0,0", "plughw:1,0", "sine"}));
  // hw:1,0 came from the listing; plughw:1,0 from the plain card source, not the USB one.
  EXPECT_EQ(all[1].Description, "Hardware device (Card 1, Device 0) - direct access");
  EXPECT_EQ(all[3].Description, "USB-Audio - USB Audio Device - Device          (Card 1, with conversion)");

  auto fallback = mergeDeviceSources(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(fallback.size(), 4u);
  EXPECT_EQ(fallback[0].Name, "default");
  EXPECT_EQ(fallback[1].Name, "sysdefault");
  EXPECT_EQ(fallback[2].Description, "Audio card 0, device 0 (direct access)");
  EXPECT_EQ(fallback[3].Name, "plughw:0,0");
  EXPECT_EQ(mergeDeviceSources(std::string(""), std::string("--- no soundcards ---\n"), std::string("")).size(), 4u);
}

TEST(DeviceJson, KeysInOrderAndMessageOmittedWhenEmpty) {
  AudioDevice d;
  d.Name = "default";
  d.Card = "default";
  d.Device = "0";
  d.Description = "Default audio device";
  EXPECT_EQ(base::ToWire(ToJson(d)),
            "{\"name\":\"default\",\"card\":\"default\",\"device\":\"0\",\"description\":\"Default audio "
            "device\",\"channels\":2,\"working\":false}\n");
  d.TestMessage = "Device is working";
  EXPECT_NE(base::ToWire(ToJson(d)).find("\"test_message\":\"Device is working\""), std::string::npos);
}

TEST(DeviceTest, RealArecordAndTheDoubles) {
  // The time-out is only reached by the double that never ends; the real programs need it to be
  // generous on a loaded machine.
  base::testing::ScopedTimings timings([](optimization::Timings& t) { t.deviceTestTimeout = 5000ms; });

  struct Case {
    const char* device;
    bool working;
    const char* message;
  } cases[] = {
      {"null", true, "Device is working"},        // real arecord, instant
      {"hw:9,0", false, "Error: exit status 1"},  // real arecord, no such card
      {"fake-tiny", false, "Recording file is too small"},
      {"fake-1000", true, "Device is working"},
      {"fake-stubborn", false, "Test timeout (device not responding)"},
  };
  for (const auto& c : cases) {
    auto [ok, msg] = GetManager().TestDevice(c.device);
    EXPECT_EQ(ok, c.working) << c.device;
    EXPECT_EQ(msg, c.message) << c.device;
    EXPECT_EQ(entriesIn(g_env.tmp), 0) << "test file or directory left behind by " << c.device;
  }
}

TEST(DeviceTest, ScanOrdersWorkingFirstAndCaches) {
  EXPECT_TRUE(GetManager().GetDevices().empty()) << "nothing is cached before the first scan";
  auto list = GetManager().ScanDevices();
  ASSERT_FALSE(list.empty());
  bool seenBroken = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].Working) seenBroken = true;
    if (seenBroken) {
      EXPECT_FALSE(list[i].Working) << "working devices come first";
    }
    if (i > 0 && list[i - 1].Working == list[i].Working) {
      EXPECT_LT(list[i - 1].Name, list[i].Name);
    }
    EXPECT_FALSE(list[i].TestMessage.empty());
  }
  bool nullWorks = false;
  for (const auto& d : list) nullWorks |= d.Name == "null" && d.Working;
  EXPECT_TRUE(nullWorks) << "arecord -L lists null here and it records";
  auto cached = GetManager().GetDevices();
  ASSERT_EQ(cached.size(), list.size());
  EXPECT_EQ(cached.front().Name, list.front().Name);
}

}  // namespace
}  // namespace sonarch::devices
