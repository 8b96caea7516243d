/*
 * Pins down the origin and cross-site checks and the CORS wrapper by calling them directly with
 * built requests; no socket is involved. The two checks run over tables of inputs and expected
 * answers, while the wrapper is put around a small inner handler that records whether it was
 * reached. What the wrapper writes is read back from a FakeWriter.
 */
#include "server/wrappers.h"

#include <gtest/gtest.h>

#include "server/test_util.h"

namespace sonarch::server {
namespace {

using testing::FakeWriter;
using testing::MakeRequest;

TEST(WrappersTest, LocalNetworkOrigins) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1", true},
      {"http://192.168.1.20:8080", true},
      {"http://10.1.2.3", true},
      {"http://172.16.0.1", true},
      {"https://172.31.255.254:443", true},
      {"http://172.15.0.1", false},
      {"http://172.32.0.1", false},
      {"http://11.0.0.1", false},
      {"http://127.0.0.2", false},
      {"http://10.evil.com", false},
      {"http://192.168.1.1.evil.com", false},
      {"http://010.0.0.1", false},
      {"http://192.168.1.256", false},
      {"ftp://192.168.1.1", false},
      {"null", false},
      {"http://192.168.1.1/path", false},
      {"http://user@192.168.1.1", false},
      {"http://192.168.1.1:", false},
      {"http://evil.com", false},
  };
  // Streaming the origin names the failing row, and EXPECT lets the remaining rows run.
  for (auto [origin, local] : cases) EXPECT_EQ(isLocalNetworkOrigin(origin), local) << origin;
}

// The three blocks share one handler and one flag that is not reset, so the OPTIONS blocks have to
// run before the GET that sets it.
TEST(WrappersTest, CorsAnswersOptionsItselfAndEchoesLocalOrigins) {
  bool called = false;
  Handler h = CORSMiddleware([&](ResponseWriter& w, Request&) {
    called = true;
    w.write("inner");
  });
  {
    FakeWriter w;
    Request r = MakeRequest("OPTIONS", "/api/start");
    r.headers.add("Origin", "http://192.168.1.20:8080");
    h(w, r);
    EXPECT_FALSE(called);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), "http://192.168.1.20:8080");
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With");
  }
  {
    FakeWriter w;
    Request r = MakeRequest("OPTIONS", "/api/start");
    r.headers.add("Origin", "http://evil.com");
    h(w, r);
    // A foreign origin gets the same 200; the refusal lies in the absent allow header, without
    // which a browser withholds the response from the page.
    EXPECT_EQ(w.code, 200);
    EXPECT_FALSE(w.headers.has("Access-Control-Allow-Origin"));
  }
  {
    FakeWriter w;
    Request r = MakeRequest("GET", "/api/x");
    h(w, r);
    EXPECT_TRUE(called);
    // With no Origin on the request the header is still sent, with an empty value. Presence is
    // checked separately, so that an empty header is not mistaken for a missing one.
    EXPECT_TRUE(w.headers.has("Access-Control-Allow-Origin"));
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), "");
  }
}

TEST(WrappersTest, CrossSiteRequests) {
  // A null pointer means the header is not added at all. The two recorder.lan rows differ in the
  // Host: the name passes when it equals the request's own host and fails against evil.lan.
  struct Case {
    const char* secFetchSite;
    const char* origin;
    const char* host;
    bool crossSite;
  } cases[] = {
      {nullptr, nullptr, "192.168.1.5", false},  // curl, scripts
      {"same-origin", "http://192.168.1.5", "192.168.1.5", false},
      {"none", nullptr, "192.168.1.5", false},       // typed address, bookmark
      {"cross-site", nullptr, "192.168.1.5", true},  // a link or form on a foreign page
      {"Cross-Site", nullptr, "192.168.1.5", true},
      {nullptr, "http://evil.com", "192.168.1.5", true},
      {nullptr, "null", "192.168.1.5", true},
      {nullptr, "http://10.0.0.7", "192.168.1.5", false},             // another local page: the CORS rule allows it
      {"same-origin", "http://recorder.lan", "recorder.lan", false},  // reached by name
      {nullptr, "http://recorder.lan", "evil.lan", true},
  };
  for (const auto& c : cases) {
    Request r = MakeRequest("POST", "/api/start");
    if (c.secFetchSite) r.headers.add("Sec-Fetch-Site", c.secFetchSite);
    if (c.origin) r.headers.add("Origin", c.origin);
    r.headers.add("Host", c.host);
    EXPECT_EQ(isCrossSiteRequest(r), c.crossSite)
        << (c.secFetchSite ? c.secFetchSite : "-") << " " << (c.origin ? c.origin : "-");
  }
}

}  // namespace
}  // namespace sonarch::server
