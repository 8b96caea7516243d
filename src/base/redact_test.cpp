#include "base/redact.h"

#include <gtest/gtest.h>

namespace sonarch::base {
namespace {

TEST(MaskURLCredentials, HidesEveryPasswordAndKeepsTheRest) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"rtsp://admin:s3cret@10.0.0.5:554/stream1", "rtsp://admin:********@10.0.0.5:554/stream1"},
      {"rtsp://admin:p@ss@cam/live", "rtsp://admin:********@cam/live"},  // "@" inside the password
      {"rtsp://u:@cam/x", "rtsp://u:********@cam/x"},                    // empty password
      {"rtsp://:pw@cam", "rtsp://:********@cam"},                        // no user, end of text
      {"rtsp://viewer@cam:554/x", "rtsp://viewer@cam:554/x"},            // user only: nothing secret
      {"rtsp://cam:554/x?user=a:b@c", "rtsp://cam:554/x?user=a:b@c"},    // "@" after the host
      {"http://10.0.0.5:8080/video", "http://10.0.0.5:8080/video"},
      {"/dev/video0", "/dev/video0"},
      {"", ""},
      // ffmpeg's own line, and a logged argument list with two addresses.
      {"[rtsp @ 0x55d0] method DESCRIBE failed: rtsp://op:Top$ecret@127.0.0.1:8554/cam: Connection timed out",
       "[rtsp @ 0x55d0] method DESCRIBE failed: rtsp://op:********@127.0.0.1:8554/cam: Connection timed out"},
      {"[-i rtsp://a:b@h1/x -i http://c:d@h2 -]", "[-i rtsp://a:********@h1/x -i http://c:********@h2 -]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLCredentials(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace sonarch::base
