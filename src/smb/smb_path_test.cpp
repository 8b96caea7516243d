#include "smb/smb_path.h"

#include <gtest/gtest.h>

#include "smb/smb_startup.h"

namespace sonarch::smb {
namespace {

// Wrapping "fe80::1" keeps its colons apart from the one before the port, while "[fe80::1]" passes
// unchanged. An empty server and port 0 are formatted, not refused.
TEST(FormatAddress, BracketsOnlyBareIPv6Literals) {
  struct Case {
    std::string server;
    int port;
    std::string want;
  } cases[] = {
      {"192.168.1.100", 445, "192.168.1.100:445"},
      {"fe80::1", 445, "[fe80::1]:445"},
      {"[fe80::1]", 445, "[fe80::1]:445"},
      {"nas.local", 4455, "nas.local:4455"},
      {"", 445, ":445"},
      {"::1", 0, "[::1]:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatAddress(c.server, c.port), c.want) << c.server;
}

TEST(RemotePath, DirectoryLevelsAndFilePath) {
  struct Case {
    std::string base, folder, file;
    std::string dir;
    std::vector<std::string> levels;
    std::string path;
  } cases[] = {
      {"recordings",
       "channel1",
       "f.wav",
       "recordings/channel1",
       {"recordings", "recordings/channel1"},
       "recordings/channel1/f.wav"},
      {"/recordings/",
       "channel1",
       "f.wav",
       "recordings/channel1",
       {"recordings", "recordings/channel1"},
       "recordings/channel1/f.wav"},
      {"", "", "f.wav", "", {}, "f.wav"},
      {"", "channel1", "f.wav", "channel1", {"channel1"}, "channel1/f.wav"},
      {"", "a\\b", "f.wav", "a/b", {"a", "a/b"}, "a/b/f.wav"},
      {"base", "a\\b", "f.wav", "base/a/b", {"base", "base/a", "base/a/b"}, "base/a/b/f.wav"},
      {"", "/x//y/", "f.wav", "x//y/", {"x", "x/y"}, "x/y/f.wav"},
      {"a//b/./c", "", "f.wav", "a/b/c", {"a", "a/b", "a/b/c"}, "a/b/c/f.wav"},
      {".", "", "f.wav", "", {}, "f.wav"},
      {"deep/base", "./ch", "x y.wav", "deep/base/ch", {"deep", "deep/base", "deep/base/ch"}, "deep/base/ch/x y.wav"},
      {"a..b", "...", "..f", "a..b/...", {"a..b", "a..b/..."}, "a..b/.../..f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " | " + c.folder + " | " + c.file);
    auto dir = remoteDirectory(c.base, c.folder);
    ASSERT_TRUE(dir.ok()) << dir.error().str();
    EXPECT_EQ(*dir, c.dir);
    EXPECT_EQ(directoryLevels(*dir), c.levels);
    auto path = remoteFilePath(*dir, c.file);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, c.path);
  }
}

TEST(RemotePath, ParentSegmentsAreRefusedAnywhere) {
  struct Case {
    std::string base, folder, file;
  } cases[] = {
      {"..", "channel1", "f.wav"},
      {"recordings/..", "channel1", "f.wav"},
      {"recordings", "../etc", "f.wav"},
      {"recordings", "a\\..\\..\\b", "f.wav"},
      {"", "..", "f.wav"},
      {"", "channel1", ".."},
      {"", "channel1", "../f.wav"},
      {"", "channel1", "..\\f.wav"},
      {"/..", "", "f.wav"},
      {"a\\..", "", "f.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " | " + c.folder + " | " + c.file);
    auto dir = remoteDirectory(c.base, c.folder);
    auto path = dir.ok() ? remoteFilePath(*dir, c.file) : base::Result<std::string>(dir.error());
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), "remote path must not contain \"..\"");
  }
}

// Encoding works on UTF-8 bytes, so "К" becomes %D0%9A. In the IPv6 form each ":" turns into "-"
// and the zone's "%" into "s": "fe80::1%eth0" gives "fe80--1seth0".
TEST(ShareURL, EncodesSegmentsAndNeverCarriesCredentials) {
  struct Case {
    std::string server, share, path, want;
  } cases[] = {
      {"127.0.0.1", "rec", "", "smb://127.0.0.1/rec"},
      {"127.0.0.1", "rec", "a/b/f.wav", "smb://127.0.0.1/rec/a/b/f.wav"},
      {"nas", "my share", "x y/%#?;@:.wav", "smb://nas/my%20share/x%20y/%25%23%3F%3B%40%3A.wav"},
      {"nas", "rec", "Канал", "smb://nas/rec/%D0%9A%D0%B0%D0%BD%D0%B0%D0%BB"},
      {"::1", "rec", "f", "smb://--1.ipv6-literal.net/rec/f"},
      {"[fe80::1%eth0]", "rec", "", "smb://fe80--1seth0.ipv6-literal.net/rec"},
      {"nas", "rec", "a//b/", "smb://nas/rec/a/b"},
  };
  for (const auto& c : cases) {
    auto url = shareURL(c.server, c.share, c.path);
    ASSERT_TRUE(url.ok()) << c.server;
    EXPECT_EQ(*url, c.want);
  }
  // Host texts that would change the URL's structure (a user part, a path, a query) are refused.
  for (const std::string bad : {"user:pw@nas", "nas/other", "nas?x", "nas pc", "", "[]", "fe80::1%", "fe80::g"}) {
    EXPECT_FALSE(shareURL(bad, "rec", "").ok()) << bad;
  }
}

TEST(PortSetting, DecimalOr445) {
  struct Case {
    std::string text;
    int32_t want;
  } cases[] = {
      {"", 445},
      {"abc", 445},
      {"0", 0},
      {"4455", 4455},
      {"+139", 139},
      {"-1", -1},
      {"12a", 445},
      {" 80", 445},
      {"2147483647", 2147483647},
      {"2147483648", 445},
      {"-", 445},
      {"0x1BD", 445},
      {"99999999999999999999", 445},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortSetting(c.text), c.want) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace sonarch::smb
