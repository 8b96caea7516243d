/*
 * Checks BodyReader over literal JSON texts: which bodies are accepted, what lands in the caller's
 * variables, and how the first fault is worded. The helper decode() reads four members in a fixed
 * order (name, count, size, on), and the table of messages repeats that order, because the wording
 * depends on which bad member is read first.
 */
#include "server/body_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonarch::server {
namespace {

// The starting strings and numbers appear in none of the bodies, so a test can tell an untouched
// member from one set to empty or zero.
struct Fields {
  std::string name = "unset";
  int count = -1;
  int64_t size = -1;
  bool on = false;
};

// The reader is a temporary that lives until the end of the full expression, so the references
// returned along the chain stay valid up to ok().
bool decode(const std::string& body, NullBody null, Fields& f) {
  return BodyReader(body, null)
      .text("name", f.name)
      .integer("count", f.count)
      .integer64("size", f.size)
      .flag("on", f.on)
      .ok();
}

// Each body runs under both null settings; the two columns differ just for the bare null. The
// limit cases pin inclusive bounds: -2147483648 still fits int, while 2147483648 is one past its
// maximum.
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
      {R"({"name":)", false, false},                  // not JSON
      {R"({"name":null,"count":null})", true, true},  // null keeps the zero value
      {R"({"other":[1,2]})", true, true},             // unknown keys are ignored
      {R"({"name":5})", false, false},
      {R"({"count":"5"})", false, false},
      {R"({"count":1.5})", false, false},
      {R"({"count":2147483648})", false, false},  // beyond int
      {R"({"count":-2147483648})", true, true},
      {R"({"size":9223372036854775807})", true, true},
      {R"({"size":9223372036854775808})", false, false},  // beyond int64
      {R"({"on":1})", false, false},
      {R"({"on":true,"name":"x"})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Fresh records for each case, so nothing decoded from an earlier body carries over.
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
  // The body has no size, so the -1 must survive instead of turning into 0.
  EXPECT_EQ(f.size, -1);
  EXPECT_TRUE(f.on);

  // The std::string wrapper selects the parsing constructor; a bare literal would convert equally
  // well to a string and to a JSON value, which is ambiguous.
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
  // Null leaves the vector as it was, so the three elements from above must go before the check
  // for emptiness means anything.
  items.clear();
  EXPECT_TRUE(BodyReader(std::string(R"({"files":null})")).list("files", items).ok());
  EXPECT_TRUE(items.empty());
}

// The body with count before name still reports name, since faults follow the order of the reader
// calls and not the order of keys in the text.
TEST(BodyReader, TheFirstFaultInWords) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"name":)",
       "parse error at line 1, column 9: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {R"([1])", "cannot unmarshal array into a test body"},
      {R"(null)", "cannot unmarshal null into a test body"},
      {R"({"name":5,"count":"x"})", "cannot unmarshal number 5 into field name of type string"},
      {R"({"count":"x","name":5})", "cannot unmarshal number 5 into field name of type string"},  // read order
      {R"({"count":1.5})", "cannot unmarshal number 1.5 into field count of type int"},
      {R"({"count":-2147483649})", "cannot unmarshal number -2147483649 into field count of type int"},
      {R"({"size":9223372036854775808})", "cannot unmarshal number 9223372036854775808 into field size of type int64"},
      {R"({"on":{}})", "cannot unmarshal object into field on of type bool"},
  };
  for (const Case& c : cases) {
    Fields f;
    // The reader is named here because error() is asked after the chain has ended.
    BodyReader r(std::string(c.body), NullBody::Refuse);
    r.text("name", f.name).integer("count", f.count).integer64("size", f.size).flag("on", f.on);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error("test body").message(), c.message) << c.body;
  }
  EXPECT_FALSE(BodyReader(std::string("{}")).error("test body"));
  std::vector<base::Json> items;
  EXPECT_EQ(BodyReader(std::string(R"({"files":"x"})")).list("files", items).error("b").message(),
            "cannot unmarshal string into field files of type array");
  // A refused whole value is named by kind alone, without its digits, unlike a refused field,
  // which reads "number 5".
  EXPECT_EQ(BodyReader(base::Json(3)).error("file entry").message(), "cannot unmarshal number into a file entry");
}

}  // namespace
}  // namespace sonarch::server
