/*
 * Runs tables of accepted and refused strings through the five checks, printing the string that
 * fails. No device or share is needed, since the checks look only at text and the scan result is a
 * vector made in the test.
 */
#include "server/handlers/validation.h"

#include <gtest/gtest.h>

namespace sonarch::handlers {
namespace {

TEST(AudioDeviceName, PlainFormsAndKnownPCMs) {
  // The scan list is empty, so a name can pass by its form alone.
  const std::vector<std::string> none;
  for (const char* ok : {"default", "null", "pulse", "hw:1,0", "plughw:CARD=Device,DEV=0", "sysdefault:CARD=PCH",
                         "dsnoop:0", "dmix:CARD=1", "front:CARD=Generic,DEV=0", "usbstream:CARD=x",
                         "pulse:alsa_input.usb-Mic_00-00.analog-stereo", "alsa_input.pci-0000_00_1f.3.analog-stereo"}) {
    EXPECT_TRUE(IsValidAudioDevice(ok, none)) << ok;
  }
}

TEST(AudioDeviceName, RefusesWhatALSAWouldRunOrWrite) {
  const std::vector<std::string> none;
  // Different rules refuse these: "-D" falls to its leading minus, "hw 1" and "a/b" to a
  // character, "cards:0" and "HW:0" to the prefix list, which is case-sensitive.
  for (const char* bad :
       {"", "file:\"|touch /tmp/x\"", "file:/tmp/out", "file:'/etc/passwd'", "-D", "-fcd", "plug:file:/x",
        "tee:default,/tmp/x", "hw 1", "hw:1;ls", "default\n", "$(ls)", "a/b", "cards:0", "HW:0"}) {
    EXPECT_FALSE(IsValidAudioDevice(bad, none)) << bad;
  }
}

TEST(AudioDeviceName, ScannedNamesAreAcceptedAsTheyAre) {
  const std::vector<std::string> scanned = {"Some Card (USB)", "hw:CARD=x"};
  EXPECT_TRUE(IsValidAudioDevice("Some Card (USB)", scanned));
  // A scanned name must match whole; this one is only the beginning of one, and its space then
  // fails the character rule.
  EXPECT_FALSE(IsValidAudioDevice("Some Card", scanned));
}

TEST(VideoDevice, Forms) {
  for (const char* ok : {"/dev/video0", "/dev/video12", "/dev/v4l/by-id/usb-Cam_123-video-index0",
                         "/dev/v4l/by-path/platform-xhci-usb-0:1:1.0-video-index0"}) {
    EXPECT_TRUE(IsValidVideoDevice(ok)) << ok;
  }
  for (const char* bad :
       {"", "/dev/video", "/dev/videoX", "/dev/video0/../../etc/passwd", "/dev/v4l/by-id/", "/dev/v4l/by-id/..",
        "/dev/v4l/by-id/a/b", "/dev/v4l/by-id/../../../tmp/x", "video0", "/tmp/video0", "-i", "rtsp://cam/stream"}) {
    EXPECT_FALSE(IsValidVideoDevice(bad)) << bad;
  }
}

TEST(Resolution, DigitsXDigits) {
  EXPECT_TRUE(IsValidResolution("1280x720"));
  EXPECT_TRUE(IsValidResolution("640x480"));
  for (const char* bad : {"", "x", "1280x", "x720", "1280X720", "1280x720x1", "-1x2", "1280*720", "1280x720 "}) {
    EXPECT_FALSE(IsValidResolution(bad)) << bad;
  }
}

TEST(SMBFolder, RefusesDotDotBackslashAndControls) {
  // Two dots are refused only as a whole segment, so "a..b" and "..." pass.
  for (const char* ok : {"", "channel1", "a/b/c", "/lead/trail/", "a..b", "...", "Запись 1"}) {
    EXPECT_TRUE(IsValidSMBFolder(ok)) << ok;
  }
  for (const char* bad : {"..", "../x", "a/../b", "a/..", "a\\b", "a\tb", "a\nb", "a\x7f"}) {
    EXPECT_FALSE(IsValidSMBFolder(bad)) << bad;
  }
}

TEST(ChannelID, PlainDirectoryNamesOnly) {
  // Here "x..y" is refused, though the folder check takes "a..b". The "\x7f" literal is split
  // because the "b" would otherwise be read as a hex digit, and the NUL case gives its length
  // because the string would otherwise end at the NUL.
  const std::pair<std::string, bool> cases[] = {
      {"channel1", true},
      {"канал-1", true},
      {"a b", true},
      {"a'b", true},
      {std::string(255, 'x'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"x..y", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\"b", false},
      {"\"", false},
      {"a\nb", false},
      {"a\x7f"
       "b",
       false},
      {std::string("a\0b", 3), false},
      {std::string(256, 'x'), false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(IsValidChannelID(id), want) << id;
}

}  // namespace
}  // namespace sonarch::handlers
