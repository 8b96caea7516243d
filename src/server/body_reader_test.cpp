#include "server/body_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonarch::server {
namespace {

struct Fields {
  std::string name = "unset";
  int count = -1;
  int64_t size = -1;
  bool on = false;
};

bool decode(const std::string& body, NullBody null, Fields& f) {
  return BodyReader(body, null).text("name", f.name).integer("count", f.count).integer64("size", f.size).flag("on", f.on).ok();
}

TEST(BodyReader, RefusalsAndAcceptedShapes) {
  struct Case {
    const char* body;
    bool okEmptyNull;   // accepted when null reads as an empty object
    bool okRefuseNull;  // accepted when null is refused
  };
  const Case cases[] = {
      {R"({})", true, true},
      {R"(null)", true, false},
      {R"([])", false, false},
      {R"("text")", false, false},
      {R"(3)", false, false},
      {R"({"name":)", false, false},                 // not JSON
      {R"({"name":null,"count":null})", true, true},  // null keeps the zero value
      {R"({"other":[1,2]})", true, true},              // unknown keys are ignored
      {R"({"name":5})", false, false},
      {R"({"count":"5"})", false, false},
      {R"({"count":1.5})", false, false},
      {R"({"count":2147483648})", false, false},        // beyond int
      {R"({"count":-2147483648})", true, true},
      {R"({"size":9223372036854775807})", true, true},
      {R"({"size":9223372036854775808})", false, false},  // beyond int64
      {R"({"on":1})", false, false},
      {R"({"on":true,"name":"x"})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Fields a, b;
    EXPECT_EQ(decode(c.body, NullBody::Empty, a), c.okEmptyNull);
    EXPECT_EQ(decode(c.body, NullBody::Refuse, b), c.okRefuseNull);
  }
}

TEST(BodyReader, FillsPresentFieldsAndKeepsTheRest) {
  Fields f;
  ASSERT_TRUE(decode(R"({"name":"a","count":7,"on":true})", NullBody::Refuse, f));
  EXPECT_EQ(f.name, "a");
  EXPECT_EQ(f.count, 7);
  EXPECT_EQ(f.size, -1);
  EXPECT_TRUE(f.on);

  BodyReader null(std::string("null"));
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null.object().is_object());
  EXPECT_TRUE(null.object().empty());
  EXPECT_TRUE(BodyReader(std::string("[1]")).object().empty());  // a refused body exposes nothing
  EXPECT_EQ(BodyReader(std::string(R"({"k":1})")).object().at("k"), 1);
}

TEST(BodyReader, ListsAndTheirElements) {
  std::vector<base::Json> items;
  ASSERT_TRUE(BodyReader(std::string(R"({"files":[null,{"n":"x"},3]})")).list("files", items).ok());
  ASSERT_EQ(items.size(), 3u);
  std::string n;
  EXPECT_TRUE(BodyReader(items[0]).text("n", n).ok());  // a null element reads as an empty one
  EXPECT_EQ(n, "");
  EXPECT_TRUE(BodyReader(items[1]).text("n", n).ok());
  EXPECT_EQ(n, "x");
  EXPECT_FALSE(BodyReader(items[2]).ok());
  EXPECT_FALSE(BodyReader(std::string(R"({"files":{}})")).list("files", items).ok());
  items.clear();
  EXPECT_TRUE(BodyReader(std::string(R"({"files":null})")).list("files", items).ok());
  EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace sonarch::server
