/*
 * Exercises the recordings handler against a real directory tree, without a network. Each test
 * gets a fresh tree with one ten-byte recording of known age and two links that lead outside the
 * root. The requests go through the fixture's get, which calls the handler directly and returns
 * the captured status, headers and body. The tests cover ranges, dates, listings, redirects and
 * the confinement to the root.
 */
#include "server/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "server/test_util.h"

namespace sonarch::server {
namespace {

namespace fs = std::filesystem;
using testing::FakeWriter;
using testing::MakeRequest;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    base = fs::temp_directory_path() / ("fs_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an interrupted run with the same process id would otherwise make create_symlink
    // fail.
    fs::remove_all(base);
    root = base / "recordings";
    fs::create_directories(root / "channel1");
    write(root / "channel1" / "2024-01-02 03:04:05.wav", "0123456789");
    // This file sits beside the root, not in it; the two links below are the ways to reach it.
    write(base / "secret.txt", "top secret");
    fs::create_symlink(base / "secret.txt", root / "link.txt");
    fs::create_directory_symlink(base, root / "outside");
    // The fixed time 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT, the value the date tests build
    // on.
    utimbuf t{1700000000, 1700000000};
    utime((root / "channel1" / "2024-01-02 03:04:05.wav").c_str(), &t);
    handler = RecordingsFileServer("/recordings/", root.string());
  }
  // remove_all deletes links without following them, so the link back to base causes no loop.
  void TearDown() override { fs::remove_all(base); }
  static void write(const fs::path& p, const std::string& data) { std::ofstream(p) << data; }
  // Each call has its own writer and request, so several requests in one test do not affect each
  // other.
  FakeWriter get(const std::string& target, std::initializer_list<std::pair<const char*, const char*>> headers = {},
                 const std::string& method = "GET") {
    FakeWriter w;
    Request r = MakeRequest(method, target);
    for (auto [k, v] : headers) r.headers.add(k, v);
    handler(w, r);
    return w;
  }
  fs::path base, root;
  Handler handler;
};

// The blank is escaped while the colons stay plain, the same form that the listing puts in its
// links.
constexpr const char* kFile = "/recordings/channel1/2024-01-02%2003:04:05.wav";

TEST_F(FileServerTest, WholeFileWithLengthTypeAndModificationTime) {
  FakeWriter w = get(kFile);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "0123456789");
  EXPECT_EQ(w.headers.get("Content-Length"), "10");
  EXPECT_EQ(w.headers.get("Content-Type"), "audio/wav");
  EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.headers.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

// The file holds the digits 0 to 9, so each byte's value is its own offset and the expected bodies
// can be read off the ranges.
TEST_F(FileServerTest, SingleByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "Range not satisfiable\n", "bytes */10"},
      {"bytes=5-2", 416, "Range not satisfiable\n", "bytes */10"},
      {"bytes=abc", 416, "Range not satisfiable\n", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
  };
  // An absent Content-Range is expected to read as an empty string, which is how the multi-range
  // case shows that no range was applied.
  for (const auto& c : cases) {
    FakeWriter w = get(kFile, {{"Range", c.range}});
    EXPECT_EQ(w.code, c.status) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.headers.get("Content-Range"), c.contentRange) << c.range;
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  // The same second counts as unmodified; the next line asks with a date one second earlier and
  // gets the file.
  EXPECT_EQ(get(kFile, {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}).code, 304);
  EXPECT_EQ(get(kFile, {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).code, 200);
  // The file is newer than this date, so the precondition fails.
  EXPECT_EQ(get(kFile, {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}).code, 412);
  // If-Range with an old date: the whole file instead of the range.
  FakeWriter w = get(kFile, {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(w.code, 200);
  // With the exact modification time the range applies again, hence 206.
  EXPECT_EQ(get(kFile, {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}).code, 206);
}

TEST_F(FileServerTest, ListingEscapesNames) {
  // The name holds each character that HTML treats specially, within tags and quoted attributes
  // alike.
  write(root / "channel1" / "<b>\"x\"&'.wav", "");
  FakeWriter w = get("/recordings/channel1/");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The "./" prefix is expected because the name contains colons and no slash before them.
  EXPECT_NE(w.body.find("<a href=\"./2024-01-02%2003:04:05.wav\">2024-01-02 03:04:05.wav</a>"), std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find("&lt;b&gt;&#34;x&#34;&amp;&#39;.wav</a>"), std::string::npos) << w.body;
  // The raw tag must not turn up anywhere in the page, in the link or in the visible text.
  EXPECT_EQ(w.body.find("<b>"), std::string::npos);
}

TEST_F(FileServerTest, NothingOutsideTheDirectoryByRealPath) {
  // The target exists and is readable, so the 404 comes from the confinement alone. It is the same
  // answer as for the missing file below.
  EXPECT_EQ(get("/recordings/link.txt").code, 404);
  EXPECT_EQ(get("/recordings/outside/secret.txt").code, 404);
  EXPECT_EQ(get("/recordings/outside/").code, 404);
  EXPECT_EQ(get("/recordings/missing.wav").code, 404);
  FakeWriter top = get("/recordings/");
  EXPECT_EQ(top.code, 200);
  EXPECT_EQ(top.body.find("top secret"), std::string::npos);
}

// The handler sets both headers before its first check, so errors, redirects and 304 replies carry
// them as well. Moving them to the point where a file is sent would break most of these cases.
TEST_F(FileServerTest, EveryReplyForbidsSniffingAndRunsSandboxed) {
  write(root / "page.html", "<script>alert(1)</script>");
  const struct {
    const char* target;
    std::initializer_list<std::pair<const char*, const char*>> headers;
    int code;
  } cases[] = {
      {"/recordings/page.html", {}, 200},
      {kFile, {{"Range", "bytes=2-4"}}, 206},
      {kFile, {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304},
      {kFile, {{"Range", "bytes=50-60"}}, 416},
      {"/recordings/missing.wav", {}, 404},
      {"/recordings/link.txt", {}, 404},
      {"/recordings/channel1", {}, 301},
      {"/recordings/", {}, 200},
  };
  for (const auto& c : cases) {
    // Redirects are not followed by get, so the 301 itself is examined.
    FakeWriter w = get(c.target, c.headers);
    EXPECT_EQ(w.code, c.code) << c.target;
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << c.target << " " << c.code;
    EXPECT_EQ(w.headers.get("Content-Security-Policy"), "sandbox") << c.target << " " << c.code;
  }
}

TEST_F(FileServerTest, ListingShowsOnlyLinksThatStayInside) {
  // The links made here resolve to places inside the root, apart from the dangling one, which has
  // no target.
  fs::create_directory_symlink(root / "channel1", root / "alias");
  fs::create_symlink(root / "channel1" / "2024-01-02 03:04:05.wav", root / "inner.wav");
  fs::create_symlink(base / "nowhere", root / "dangling");
  FakeWriter w = get("/recordings/");
  EXPECT_EQ(w.code, 200);
  // The search includes the closing tag, so it matches the visible name; the slash shows that the
  // entry was classified as a directory.
  EXPECT_NE(w.body.find(">channel1/</a>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(">alias/</a>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(">inner.wav</a>"), std::string::npos) << w.body;
  // The dangling link is hidden because realpath fails on it, the other two because their real
  // paths lie outside.
  for (const char* hidden : {"outside", "link.txt", "dangling"}) {
    EXPECT_EQ(w.body.find(hidden), std::string::npos) << hidden << " leads out: " << w.body;
  }
}

TEST_F(FileServerTest, DirectoryAndFileSlashRedirects) {
  FakeWriter d = get("/recordings/channel1?x=1");
  EXPECT_EQ(d.code, 301);
  // The location is relative and keeps the query.
  EXPECT_EQ(d.headers.get("Location"), "channel1/?x=1");
  FakeWriter f = get("/recordings/channel1/2024-01-02%2003:04:05.wav/");
  EXPECT_EQ(f.code, 301);
  // From a URL ending in a slash, ".." leads back to the directory that holds the file.
  EXPECT_EQ(f.headers.get("Location"), "../2024-01-02%2003:04:05.wav");
  // A path without the handler's prefix is refused before the disk is touched.
  EXPECT_EQ(get("/elsewhere").code, 404);
}

TEST_F(FileServerTest, HeadSendsHeadersOnly) {
  FakeWriter w = get(kFile, {}, "HEAD");
  EXPECT_EQ(w.code, 200);
  // The length describes what GET would send, although the body stays empty.
  EXPECT_EQ(w.headers.get("Content-Length"), "10");
  EXPECT_EQ(w.body, "");
}

}  // namespace
}  // namespace sonarch::server
