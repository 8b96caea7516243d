/*
 * Pins the exact bytes of the JSON wire form and the inputs the parser refuses. ToCompact is
 * checked against literal texts first. It then serves as the reference for AppendWireString, so a
 * change to the escapes has to be made in both writers.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sonarch::base {
namespace {

TEST(JsonWire, CompactWithTrailingNewlineAndFieldOrder) {
  // The key "b" goes in before "a", so sorted output would fail the comparison.
  Json j = Json::object();
  j["status"] = "ok";
  j["b"] = 1;
  j["a"] = true;
  EXPECT_EQ(ToWire(j), "{\"status\":\"ok\",\"b\":1,\"a\":true}\n");
}

TEST(JsonWire, MapBuiltObjectsInByteOrder) {
  // Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62), and the Cyrillic key last, as it
  // starts with 0xd0.
  std::map<std::string, int> m{{"b", 2}, {"B", 1}, {"a", 3}, {"\xd0\xb0", 4}};
  EXPECT_EQ(ToCompact(ObjectFromMap(m)), "{\"B\":1,\"a\":3,\"b\":2,\"\xd0\xb0\":4}");
}

TEST(JsonWire, EscapesAndInvalidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<script>&</script>", "\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "\"a\\u2028z\\u2029\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"Канал \"1\"\n", "\"Канал \\\"1\\\"\\n\""},
      {std::string("\x01", 1), "\"\\u0001\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToCompact(Json(c.in)), c.out) << c.in;
  }
  // Keys are escaped the same way.
  Json j = Json::object();
  j["<k>"] = "v";
  EXPECT_EQ(ToCompact(j), "{\"\\u003ck\\u003e\":\"v\"}");
}

// The hand-written string writer gives the tree writer's bytes: the escapes above, every control
// character, the UTF-8 edge sequences (overlong, surrogate, beyond U+10FFFF, cut off) and random bytes.
TEST(JsonWire, AppendWireStringMatchesTheTreeWriter) {
  std::vector<std::string> inputs = {"",
                                     "plain",
                                     "<script>&</script>",
                                     "a\xe2\x80\xa8z\xe2\x80\xa9",
                                     "bad\xff",
                                     "\xc3",
                                     "Канал \"1\"\n\\",
                                     "\x7f",
                                     "\xe0\x80\xaf",
                                     "\xed\xa0\x80",
                                     "\xf4\x90\x80\x80",
                                     "\xf0\x9f\x8e\x99",
                                     "\xf0\x9f\x8e",
                                     "\xc0\xaf"};
  // The "x" after each control character shows that plain copying resumes right behind an escape.
  for (int c = 0; c < 0x20; ++c) inputs.push_back(std::string(1, static_cast<char>(c)) + "x");
  // A fixed seed gives the same strings on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition.
  uint32_t seed = 12345;
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    for (int k = 0; k < 12; ++k) {
      seed = seed * 1103515245 + 12345;
      const unsigned char b = static_cast<unsigned char>(seed >> 16);
      // Mostly text, with runs from the high half so multi-byte sequences form.
      s += static_cast<char>((seed >> 8) % 3 == 0 ? b : (b % 2 ? 0xD0 + b % 2 : 0x20 + b % 0x60));
    }
    inputs.push_back(s);
  }
  for (const auto& in : inputs) {
    // The text already in the buffer must survive, also when invalid UTF-8 makes the writer cut
    // back its partial output and start over with ToCompact.
    std::string out = "[";
    AppendWireString(out, in);
    EXPECT_EQ(out, "[" + ToCompact(Json(in))) << testing::PrintToString(in);
  }
}

TEST(JsonParse, RejectsMalformedWithoutThrowing) {
  EXPECT_TRUE(ParseJson("{\"a\":1}").ok());
  EXPECT_FALSE(ParseJson("{\"a\":").ok());
  // A complete value followed by more text is refused, and so is empty input.
  EXPECT_FALSE(ParseJson("{} x").ok());
  EXPECT_FALSE(ParseJson("").ok());
}

}  // namespace
}  // namespace sonarch::base
