/*
 * Pins down the results of the path, query and escaping functions with literal input and expected
 * output, malformed input included.
 */
#include "server/url.h"

#include <gtest/gtest.h>

namespace sonarch::server {
namespace {

// The cases cover empty and unrooted input, doubled slashes, a ".." that would climb above the
// root, and the trailing slash, which survives cleaning but never doubles at the root.
TEST(UrlTest, CanonicalRequestPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/channels", "/api/channels"},
      {"/api/channels/", "/api/channels/"},
      {"//api//x", "/api/x"},
      {"/a/./b", "/a/b"},
      {"/a/../b/", "/b/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/static/../", "/"},
      {"/a/b/..", "/a"},
      {"x", "/x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalRequestPath(in), want) << in;
}

TEST(UrlTest, PercentDecode) {
  EXPECT_EQ(*PercentDecode("a%20b%2F", false), "a b/");
  EXPECT_EQ(*PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(*PercentDecode("a+b", true), "a b");
  // Cut-off escapes and digits that are not hex refuse the whole text rather than passing through.
  EXPECT_FALSE(PercentDecode("%2", false));
  EXPECT_FALSE(PercentDecode("%zz", false));
  EXPECT_FALSE(PercentDecode("abc%", false));
}

TEST(UrlTest, QueryKeepsFirstValueAndSkipsMalformedPairs) {
  // "bad" falls out for its escape and "semi" for its raw semicolon; the pairs around them
  // survive.
  Query q = Query::Parse("channel=channel2&login=a%40b&channel=x&bad=%zz&semi=1;2&password=p+w");
  EXPECT_EQ(q.get("channel"), "channel2");
  EXPECT_EQ(q.get("login"), "a@b");
  EXPECT_EQ(q.get("password"), "p w");
  EXPECT_FALSE(q.has("bad"));
  EXPECT_FALSE(q.has("semi"));
  EXPECT_EQ(q.get("missing"), "");
  EXPECT_TRUE(Query::Parse("").all().empty());
}

TEST(UrlTest, Escaping) {
  EXPECT_EQ(EscapePath("/api/download/a b?c#d"), "/api/download/a%20b%3Fc%23d");
  EXPECT_EQ(EscapePath("/x:y@z=1"), "/x:y@z=1");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace sonarch::server
