#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

namespace sonarch::base {
namespace {

TEST(JsonWire, CompactWithTrailingNewlineAndFieldOrder) {
  Json j = Json::object();
  j["status"] = "ok";
  j["b"] = 1;
  j["a"] = true;
  EXPECT_EQ(ToWire(j), "{\"status\":\"ok\",\"b\":1,\"a\":true}\n");
}

TEST(JsonWire, MapBuiltObjectsInByteOrder) {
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

TEST(JsonParse, RejectsMalformedWithoutThrowing) {
  EXPECT_TRUE(ParseJson("{\"a\":1}").ok());
  EXPECT_FALSE(ParseJson("{\"a\":").ok());
  EXPECT_FALSE(ParseJson("{} x").ok());
  EXPECT_FALSE(ParseJson("").ok());
}

}  // namespace
}  // namespace sonarch::base
