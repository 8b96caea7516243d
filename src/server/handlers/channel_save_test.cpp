/*
 * Runs JSON bodies through the three steps of a channel save, decoding, normalising and
 * validating, and pins what each one gives. A shared helper does the first two, so most tests look
 * at the normalised record or hand it to the validator with a list of scanned device names.
 * Failures of the first step are tested on the decoder itself, because the helper expects it to
 * succeed.
 */
#include "server/handlers/channel_save.h"

#include <gtest/gtest.h>

namespace sonarch::handlers {
namespace {

// A body that does not decode fails the test here but does not stop it, since EXPECT_TRUE is not
// fatal.
ChannelSave decodeNormalised(const std::string& body) {
  auto r = DecodeChannelSave(body);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // Falls back to an empty record on failure, so an error result is never dereferenced.
  ChannelSave s = r.ok() ? *r : ChannelSave{};
  NormaliseChannelSave(s);
  return s;
}

// Each value but the id comes from a missing key plus normalisation: the name copies the id and
// the rate goes from 0 to 16000, while the device and the audio offset have no default and stay
// empty and 0.
TEST(ChannelSave, OnlyTheIdGivesTheDefaults) {
  ChannelSave s = decodeNormalised(R"({"channel_id":"channel7"})");
  EXPECT_EQ(s.Name, "channel7");
  EXPECT_EQ(s.ChannelType, "audio");
  EXPECT_EQ(s.Device, "");
  EXPECT_EQ(s.Duration, 60);
  EXPECT_EQ(s.SampleRate, 16000);
  EXPECT_EQ(s.Channels, 2);
  EXPECT_EQ(s.Format, "low");
  EXPECT_FALSE(s.AutoRestart);
  EXPECT_EQ(s.SMBFolder, "");  // the create step fills it with the id
  EXPECT_EQ(s.VideoResolution, "1280x720");
  EXPECT_EQ(s.VideoFramerate, 30);
  EXPECT_EQ(s.VideoBitrate, 2000);
  EXPECT_EQ(s.VideoCodec, "libx264");
  EXPECT_EQ(s.VideoAudioOffset, 0);
  // An error object converts to true when it holds an error, so EXPECT_FALSE means accepted. The
  // defaults must pass even with no scanned device.
  EXPECT_FALSE(ValidateChannelSave(s, {}));
}

// Each row sends one number and names the value stored for it. Duration is tried on both sides of
// its limits: 5 and 3600 stay, 4 and 3601 become 60. An odd sample rate such as 123 is kept, and
// the audio offset may be negative.
TEST(ChannelSave, NumericBounds) {
  struct Case {
    const char* key;
    int sent;
    int stored;
  } cases[] = {
      {"duration", 4, 60},
      {"duration", 5, 5},
      {"duration", 3600, 3600},
      {"duration", 3601, 60},
      {"duration", -10, 60},
      {"sample_rate", 0, 16000},
      {"sample_rate", 8000, 8000},
      {"sample_rate", 123, 123},
      {"channels", 0, 2},
      {"channels", 1, 1},
      {"channels", 2, 2},
      {"channels", 3, 2},
      {"video_framerate", 0, 30},
      {"video_framerate", 15, 15},
      {"video_bitrate", 0, 2000},
      {"video_bitrate", 512, 512},
      {"video_audio_offset", -250, -250},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal ones to fmt, so the row with duration and 4 builds
    // {"channel_id":"c","duration":4}.
    ChannelSave s = decodeNormalised(fmt::format(R"({{"channel_id":"c","{}":{}}})", c.key, c.sent));
    // The last branch takes any key not named before it, so a row with a new key needs its own
    // branch, or it is compared with the audio offset.
    int got = std::string(c.key) == "duration"          ? s.Duration
              : std::string(c.key) == "sample_rate"     ? s.SampleRate
              : std::string(c.key) == "channels"        ? s.Channels
              : std::string(c.key) == "video_framerate" ? s.VideoFramerate
              : std::string(c.key) == "video_bitrate"   ? s.VideoBitrate
                                                        : s.VideoAudioOffset;
    EXPECT_EQ(got, c.stored) << c.key << "=" << c.sent;
  }
}

// Texts that are not empty come through unchanged, even a channel type such as weird, and the body
// still validates. The unknown key holds an array to show that its type does not matter.
TEST(ChannelSave, TextsAreKeptAsSent) {
  ChannelSave s = decodeNormalised(
      R"({"channel_id":"c","channel_name":"Зал","channel_type":"weird","device":"hw:1,0","format":"high",
          "auto_restart":true,"smb_folder":"a/b","video_device":"/dev/video2","video_resolution":"640x480",
          "video_codec":"mjpeg","unknown":[1,2]})");
  EXPECT_EQ(s.Name, "Зал");
  EXPECT_EQ(s.ChannelType, "weird");
  EXPECT_EQ(s.Device, "hw:1,0");
  EXPECT_EQ(s.Format, "high");
  EXPECT_TRUE(s.AutoRestart);
  EXPECT_EQ(s.SMBFolder, "a/b");
  EXPECT_EQ(s.VideoDevice, "/dev/video2");
  EXPECT_EQ(s.VideoResolution, "640x480");
  EXPECT_EQ(s.VideoCodec, "mjpeg");
  EXPECT_FALSE(ValidateChannelSave(s, {}));
}

TEST(ChannelSave, DecodeFailuresCarryTheReaderText) {
  for (const char* body : {"", "{", "[1]", "\"x\"", R"({"channel_id":5})", R"({"duration":"60"})",
                           R"({"duration":1.5})", R"({"duration":99999999999})", R"({"auto_restart":"yes"})"}) {
    auto r = DecodeChannelSave(body);
    EXPECT_FALSE(r.ok()) << body;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty());
      // The JSON library puts a tag such as [json.exception.parse_error.101] before its texts; it
      // must be gone, as the message goes into the reply.
      EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
    }
  }
  // A null body and a null id both decode and leave the id empty. Refusing an empty id is the
  // validator's work, not the decoder's.
  EXPECT_TRUE(DecodeChannelSave("null").ok());
  EXPECT_TRUE(DecodeChannelSave(R"({"channel_id":null})").ok());
}

// A missing or empty id has a message of its own, apart from a malformed one. In the NUL row the
// escape is still plain text in the C string and becomes a byte only when decoded, so the body is
// not cut short.
TEST(ChannelSave, Refusals) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({})", "channel_id is required"},
      {R"({"channel_id":""})", "channel_id is required"},
      {R"({"channel_id":"."})", "Invalid channel ID"},
      {R"({"channel_id":".."})", "Invalid channel ID"},
      {R"({"channel_id":"a/b"})", "Invalid channel ID"},
      {R"({"channel_id":"a\\b"})", "Invalid channel ID"},
      {R"({"channel_id":"x..y"})", "Invalid channel ID"},
      {R"({"channel_id":"a\u0000b"})", "Invalid channel ID"},
      {R"({"channel_id":"a\nb"})", "Invalid channel ID"},
      {R"({"channel_id":"a\u007fb"})", "Invalid channel ID"},
      {R"({"channel_id":"c","device":"file:\"|touch /tmp/pwned\""})", "Invalid device name"},
      {R"({"channel_id":"c","device":"file:/tmp/out.raw"})", "Invalid device name"},
      {R"({"channel_id":"c","device":"-Dnull"})", "Invalid device name"},
      {R"({"channel_id":"c","video_device":"/etc/passwd"})", "Invalid video device"},
      {R"({"channel_id":"c","video_resolution":"1280x720;"})", "Invalid video resolution"},
      {R"({"channel_id":"c","smb_folder":"../../etc"})", "Invalid SMB folder"},
      {R"({"channel_id":"c","smb_folder":"a\\b"})", "Invalid SMB folder"},
      {R"({"channel_id":"c","smb_folder":"a\u0001b"})", "Invalid SMB folder"},
  };
  for (const auto& c : cases) {
    ChannelSave s = decodeNormalised(c.body);
    EXPECT_EQ(ValidateChannelSave(s, {}).message(), c.message) << c.body;
  }
  // A directory name holds at most 255 bytes.
  EXPECT_FALSE(ValidateChannelSave(decodeNormalised(R"({"channel_id":")" + std::string(255, 'x') + "\"}"), {}));
  EXPECT_EQ(ValidateChannelSave(decodeNormalised(R"({"channel_id":")" + std::string(256, 'x') + "\"}"), {}).message(),
            "Invalid channel ID");
  // These letters encode to bytes from 0x80 up, which are negative where char is signed; a control
  // check comparing them as plain char with 0x20 would refuse them.
  EXPECT_FALSE(ValidateChannelSave(decodeNormalised(R"({"channel_id":"канал-1"})"), {})) << "UTF-8 is no control";
  ChannelSave s = decodeNormalised(R"({"channel_id":"c","device":"Odd Card #1"})");
  // The name is refused with an empty scan list and accepted once the list contains exactly that
  // text.
  EXPECT_TRUE(ValidateChannelSave(s, {}));
  EXPECT_FALSE(ValidateChannelSave(s, {"Odd Card #1"}));
}

// The refusal texts word for word, and which value a body with several wrong ones is refused for: the
// id, the name and the type first, then the other fields in column order.
TEST(ChannelSave, DecodeRefusalTexts) {
  // The order of the keys in the body does not matter: with a bad duration sent before a bad
  // channel_type, the type is reported. Columns count from 1, so the stray brace in {"a":1,} is at
  // column 8. The number 1e400 already fails in the parser and so gets the reader's message, not
  // one naming the field.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"()",
       R"(parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal)"},
      {R"({)",
       R"(parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal)"},
      {R"([1])", R"(cannot unmarshal array into a channel save body)"},
      {R"("x")", R"(cannot unmarshal string into a channel save body)"},
      {R"(3)", R"(cannot unmarshal number into a channel save body)"},
      {R"(true)", R"(cannot unmarshal bool into a channel save body)"},
      {R"({}x)",
       R"(parse error at line 1, column 3: syntax error while parsing value - invalid literal; last read: '{}x'; expected end of input)"},
      {R"({"a":1,})",
       R"(parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; expected string literal)"},
      {R"({"channel_id":5})", R"(cannot unmarshal number 5 into field channel_id of type string)"},
      {R"({"channel_id":[]})", R"(cannot unmarshal array into field channel_id of type string)"},
      {R"({"channel_name":{}})", R"(cannot unmarshal object into field channel_name of type string)"},
      {R"({"duration":"60"})", R"(cannot unmarshal string into field duration of type int)"},
      {R"({"duration":1.5})", R"(cannot unmarshal number 1.5 into field duration of type int)"},
      {R"({"duration":99999999999})", R"(cannot unmarshal number 99999999999 into field duration of type int)"},
      {R"({"duration":-99999999999})", R"(cannot unmarshal number -99999999999 into field duration of type int)"},
      {R"({"duration":18446744073709551615})",
       R"(cannot unmarshal number 18446744073709551615 into field duration of type int)"},
      {R"({"duration":1e400})", R"(number overflow parsing '1e400')"},
      {R"({"auto_restart":"yes"})", R"(cannot unmarshal string into field auto_restart of type bool)"},
      {R"({"auto_restart":1})", R"(cannot unmarshal number 1 into field auto_restart of type bool)"},
      {R"({"video_codec":false})", R"(cannot unmarshal bool into field video_codec of type string)"},
      {R"({"duration":"x","channel_type":5})", R"(cannot unmarshal number 5 into field channel_type of type string)"},
      {R"({"channel_type":5,"channel_name":6})", R"(cannot unmarshal number 6 into field channel_name of type string)"},
      {R"({"channel_name":6,"channel_id":7})", R"(cannot unmarshal number 7 into field channel_id of type string)"},
      {R"({"video_audio_offset":"a","device":1})", R"(cannot unmarshal number 1 into field device of type string)"},
      {R"({"smb_folder":1,"format":2})", R"(cannot unmarshal number 2 into field format of type string)"},
  };
  for (const Case& c : cases) {
    auto r = DecodeChannelSave(c.body);
    // Fatal, because the next line reads the error, which a decoded body does not have. The
    // remaining rows are then skipped.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace sonarch::handlers
