#include "server/router.h"

#include <gtest/gtest.h>

#include "server/reply.h"
#include "server/test_util.h"

namespace sonarch::server {
namespace {

using testing::FakeWriter;
using testing::MakeRequest;

// Every route registered here writes its own pattern as the body, so a test can tell from the
// reply which handler ran.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/", "/static/", "/recordings/", "/api/channels", "/api/channels/", "/api/download/",
                          "/api/start", "/ws", "/login"}) {
      // The handler captures a string of its own, since it runs long after this loop has moved on.
      std::string pattern = p;
      router.handle(pattern, [pattern](ResponseWriter& w, Request&) { w.write(pattern); });
    }
  }
  FakeWriter serve(const std::string& method, const std::string& target) {
    FakeWriter w;
    Request r = MakeRequest(method, target);
    router.serve(w, r);
    return w;
  }
  Router router;
};

TEST_F(RouterTest, ExactSubtreeAndFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/channels", "/api/channels"},
      {"/api/channels/channel1", "/api/channels/"},
      {"/api/channels/", "/api/channels/"},
      {"/api/start", "/api/start"},
      {"/api/start/x", "/"},  // an exact pattern takes no subtree
      {"/api/x", "/"},        // unnamed API paths fall to the page handler
      {"/api/download/a/b.wav", "/api/download/"},
      {"/static/js/main.js", "/static/"},
      {"/ws", "/ws"},
      {"/nothing/here", "/"},
  };
  for (auto [path, pattern] : cases) {
    FakeWriter w = serve("GET", path);
    EXPECT_EQ(w.body, pattern) << path;
  }
}

TEST(RouterLongReplyTest, FlagFollowsTheRouteThatTakesThePath) {
  Router router;
  const Handler none = [](ResponseWriter&, Request&) {};
  router.handle("/", none);
  router.handle("/api/live", none, Reply::Long);
  router.handle("/api/download/", none, Reply::Long);
  router.handle("/api/download/meta/", none);  // a longer subtree inside a long one
  router.handle("/api/status", none);
  const std::pair<const char*, bool> cases[] = {
      {"/api/live", true},
      {"/api/live/", false},  // an exact pattern takes no subtree: the fallback's flag
      {"/api/livex", false},
      {"/api/download/", true},
      {"/api/download/a/b.wav", true},
      {"/api/download/../x", true},  // the path as sent, as the router's own look-up sees it
      {"/api/download", false},      // redirected first
      {"/api/download/meta/x", false},
      {"/api/status", false},
      {"/nothing", false},
  };
  for (auto [path, isLong] : cases) EXPECT_EQ(router.longReply(path), isLong) << path;

  Router empty;  // no route at all
  EXPECT_FALSE(empty.longReply("/api/live"));
}

TEST_F(RouterTest, RedirectsBeforeAnyHandler) {
  // The targets named without the slash of a registered subtree gain it; the others contain
  // doubled slashes or dot segments. In "/recordings/a%20b/../c" the ".." removes the segment
  // before it, which leaves "/recordings/c".
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api/download?file=a.wav&x=1", "/api/download/?file=a.wav&x=1"},
      {"/recordings", "/recordings/"},
      {"/static", "/static/"},
      {"/api//start", "/api/start"},
      {"/api/./start?channel=c", "/api/start?channel=c"},
      {"/recordings/../../etc/passwd", "/etc/passwd"},
      {"/recordings/a%20b/../c", "/recordings/c"},
  };
  for (const auto& c : cases) {
    FakeWriter w = serve("GET", c.target);
    EXPECT_EQ(w.code, 301) << c.target;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
    // The "/" handler would have written exactly "/", while the redirect writes an HTML link.
    EXPECT_NE(w.body, "/") << "handler ran for " << c.target;
  }
  // "/api/channels" is a route of its own: no redirect to its subtree.
  EXPECT_EQ(serve("GET", "/api/channels").code, 200);
}

TEST(ReplyTest, ExactEnvelopeAndPlainTextForms) {
  FakeWriter w;
  sendJSONError(w, "Channel not found", 404);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":true,\"message\":\"Channel not found\",\"result\":false}\n");

  FakeWriter esc;
  sendJSONError(esc, "<b>&", 500);
  EXPECT_EQ(esc.body, "{\"error\":true,\"message\":\"\\u003cb\\u003e\\u0026\",\"result\":false}\n");

  FakeWriter p;
  sendMethodNotAllowed(p);
  EXPECT_EQ(p.code, 405);
  EXPECT_EQ(p.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(p.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(p.body, "Method not allowed\n");
}

}  // namespace
}  // namespace sonarch::server
