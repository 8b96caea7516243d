/*
 * Checks the server's settings, path, password, listing and throttle logic by direct calls,
 * without opening a socket or starting the server. Most tests run a table of inputs against exact
 * results, naming the failing row in the message. The link test builds a real directory tree under
 * /tmp, since links must exist to be followed. The throttle tests pass in their own time points,
 * so waits of seconds and minutes are checked without sleeping.
 */
#include "server/ftp_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace sonarch::server {
namespace {

using base::Json;

TEST(FTPUpdateConfig, TakesOnlyValuesOfTheRightTypeAndRange) {
  struct Case {
    const char* name;
    std::map<std::string, Json> values;
    int port;
    std::string username, password, root;
    bool upload, download, enabled;
  };
  // Each row lists the full expected state, so a key that disturbs another field is caught too.
  // 4294969417 is 2^32 + 2121: cut down to 32 bits it would pass as port 2121, and the expected 21
  // shows that it is ignored instead.
  const Case cases[] = {
      {"empty map changes nothing", {}, 21, "u", "p", "/opt/disk1/recordings", false, true, false},
      {"every key",
       {{"enabled", true},
        {"port", 2121},
        {"username", "x"},
        {"password", "y"},
        {"root_dir", "/r"},
        {"allow_upload", true},
        {"allow_download", false}},
       2121,
       "x",
       "y",
       "/r",
       true,
       false,
       true},
      {"fraction dropped", {{"port", 2121.9}}, 2121, "u", "p", "/opt/disk1/recordings", false, true, false},
      {"65535 refused", {{"port", 65535}}, 21, "u", "p", "/opt/disk1/recordings", false, true, false},
      {"65534 taken", {{"port", 65534}}, 65534, "u", "p", "/opt/disk1/recordings", false, true, false},
      {"0 refused", {{"port", 0}}, 21, "u", "p", "/opt/disk1/recordings", false, true, false},
      {"negative refused", {{"port", -5}}, 21, "u", "p", "/opt/disk1/recordings", false, true, false},
      {"beyond 32 bits ignored", {{"port", 4294969417.0}}, 21, "u", "p", "/opt/disk1/recordings", false, true, false},
      {"huge integer ignored",
       {{"port", 9223372036854775807LL}},
       21,
       "u",
       "p",
       "/opt/disk1/recordings",
       false,
       true,
       false},
      {"port as text ignored", {{"port", "2121"}}, 21, "u", "p", "/opt/disk1/recordings", false, true, false},
      {"masked password kept", {{"password", "********"}}, 21, "u", "p", "/opt/disk1/recordings", false, true, false},
      {"empty texts kept",
       {{"password", ""}, {"username", ""}, {"root_dir", ""}},
       21,
       "u",
       "p",
       "/opt/disk1/recordings",
       false,
       true,
       false},
      {"flags of another type ignored",
       {{"enabled", "true"}, {"allow_upload", 1}, {"allow_download", nullptr}},
       21,
       "u",
       "p",
       "/opt/disk1/recordings",
       false,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per row, so each starts from the defaults and no row depends on the one
    // before.
    FTPServer s("u", "p");
    // Ignored values are not an error: the call reports success even when it changes nothing.
    EXPECT_FALSE(s.UpdateConfig(c.values));
    const FTPConfig cfg = s.Config();
    EXPECT_EQ(s.GetPort(), c.port);
    EXPECT_EQ(cfg.Username, c.username);
    EXPECT_EQ(cfg.Password, c.password);
    EXPECT_EQ(cfg.RootDir, c.root);
    EXPECT_EQ(cfg.AllowUpload, c.upload);
    EXPECT_EQ(cfg.AllowDownload, c.download);
    EXPECT_EQ(s.IsEnabled(), c.enabled);
    // Holds for the row that sets "enabled" too: the flag is stored, but nothing begins to listen.
    EXPECT_FALSE(s.IsRunning());
  }
}

TEST(FTPUpdateConfig, SetRootDirMovesTheRoot) {
  FTPServer s("u", "p");
  s.SetRootDir("/data/rec");
  EXPECT_EQ(s.Config().RootDir, "/data/rec");
}

TEST(FTPPaths, VirtualPathIsCleanedAndNeverRisesAboveRoot) {
  // Surplus ".." steps stop at "/": "../../etc" seen from "/" becomes "/etc". An absolute argument
  // replaces the current directory, and a space is an ordinary character.
  const struct {
    const char* cur;
    const char* arg;
    const char* want;
  } cases[] = {
      {"/", "", "/"},           {"/", "..", "/"},     {"/", "../../etc", "/etc"}, {"/a", "b", "/a/b"},
      {"/a", "/x//y/", "/x/y"}, {"/a/b", "..", "/a"}, {"/a", "./c/../d", "/a/d"}, {"/", "/../../", "/"},
      {"/a", "b c", "/a/b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ftpVirtualPath(c.cur, c.arg), c.want) << c.cur << " + " << c.arg;
}

TEST(FTPPaths, LinksLeadingOutOfTheRootAreRefused) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name into this array, so it has to be a writable buffer and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/ftp_paths_XXXXXX";
  // An assertion, because the steps after it would otherwise work on a directory that was not
  // created.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  const fs::path root = base / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "secret") << "x";
  std::ofstream(root / "sub" / "f") << "y";
  fs::create_directory_symlink(base / "outside", root / "outdir");
  fs::create_symlink(base / "outside" / "secret", root / "outfile");
  fs::create_symlink(base / "outside" / "new", root / "dangling");
  fs::create_directory_symlink(root / "sub", root / "insidelink");
  // The root reached through a link of its own still counts as the root.
  fs::create_directory_symlink(root, base / "rootlink");

  // For a path that does not exist yet, the deepest existing part decides: "missing/deeper" rests
  // on the root itself, while "outdir/newfile" rests on the outside directory. The dangling link
  // is refused although its target is absent, since creating a file through it would create one
  // outside.
  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {root, true},
      {root / "sub" / "f", true},
      {root / "missing" / "deeper", true},
      {root / "outdir", false},
      {root / "outdir" / "secret", false},
      {root / "outdir" / "newfile", false},
      {root / "outfile", false},
      {root / "dangling", false},
      {root / "insidelink" / "f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ftpInsideRoot(root.string(), c.path.string()), c.inside) << c.path;
  EXPECT_TRUE(ftpInsideRoot((base / "rootlink").string(), (base / "rootlink" / "sub").string()));
  // A root that does not exist has no real path, so nothing counts as inside it.
  EXPECT_FALSE(ftpInsideRoot((base / "missingroot").string(), (base / "missingroot" / "x").string()));
  // remove_all deletes links themselves and does not go through them.
  fs::remove_all(base);
}

TEST(FTPPaths, ListArgumentSkipsOptionWords) {
  EXPECT_EQ(ftpListPathArgument(""), "");
  EXPECT_EQ(ftpListPathArgument("-la"), "");
  EXPECT_EQ(ftpListPathArgument("-l -a sub"), "sub");
  // Only leading words with a dash are dropped, so a name with a space stays whole, and the dash
  // within "my-file" does no harm.
  EXPECT_EQ(ftpListPathArgument("sub dir"), "sub dir");
  EXPECT_EQ(ftpListPathArgument("-a my-file"), "my-file");
}

TEST(FTPLogin, ConstantTimeCompare) {
  EXPECT_TRUE(ftpConstantTimeEquals("secret", "secret"));
  // The lengths are equal and only the last byte differs, so the comparison has to reach the end.
  EXPECT_FALSE(ftpConstantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(ftpConstantTimeEquals("secret", "secretsecret"));  // the cyclic read must not match
  EXPECT_FALSE(ftpConstantTimeEquals("secret", "secre"));
  EXPECT_FALSE(ftpConstantTimeEquals("", ""));
  EXPECT_FALSE(ftpConstantTimeEquals("", "x"));
}

TEST(FTPListing, EntryLineHasModeSizeLocalTimeAndName) {
  struct stat st {};
  st.st_mode = S_IFDIR | 0755;
  st.st_size = 4096;
  tm lt{};
  lt.tm_year = 124;
  lt.tm_mon = 2;
  lt.tm_mday = 5;
  lt.tm_hour = 9;
  lt.tm_min = 7;
  // Lets mktime work out daylight saving time. It converts from local time and formatListEntry
  // converts back, so 09:07 comes out in any time zone.
  lt.tm_isdst = -1;
  st.st_mtime = mktime(&lt);
  EXPECT_EQ(FTPClient::formatListEntry(st, "sub"), "drwxr-xr-x 1 owner group 4096 Mar  5 09:07 sub");
  st.st_mode = S_IFREG | 0644;
  st.st_size = 12;
  EXPECT_EQ(FTPClient::formatListEntry(st, "a b.wav"), "-rw-r--r-- 1 owner group 12 Mar  5 09:07 a b.wav");
  st.st_mode = S_IFLNK | 0777;
  // A link gets "-" as its type, because only directories have a letter of their own.
  EXPECT_EQ(FTPClient::formatListEntry(st, "l").substr(0, 10), "-rwxrwxrwx");
}

}  // namespace
TEST(FTPLoginThrottle, PenaltyAfterThreeFailuresGrowsToTheMaximumAndExpires) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // One second per step, at most three seconds, forgotten after sixty.
  FTPLoginThrottle t(seconds(1), seconds(3), seconds(60));
  const auto t0 = FTPLoginThrottle::Clock::now();
  // Three failures cost nothing extra.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.reserve("a", t0), milliseconds(0)) << i;
    EXPECT_EQ(t.failed("a", t0), milliseconds(0)) << i;
  }
  EXPECT_EQ(t.reserve("a", t0), milliseconds(0));
  // Then one second more per failure, up to the maximum, counted from the failure.
  const std::pair<int, long> waits[] = {{4, 1000}, {5, 2000}, {6, 3000}, {7, 3000}};
  auto now = t0;
  for (const auto& [failures, ms] : waits) {
    EXPECT_EQ(t.failed("a", now), milliseconds(ms)) << failures;
    EXPECT_EQ(t.reserve("a", now), milliseconds(ms)) << failures;
    // Moves on to the end of the wait, where the next attempt of this client would fail.
    now += milliseconds(ms);
  }
  // Other addresses are not affected.
  EXPECT_EQ(t.reserve("b", now), milliseconds(0));
  // Parallel attempts of one address queue up, never past the maximum.
  const auto later = now + seconds(10);
  (void)t.failed("a", later);
  EXPECT_EQ(t.reserve("a", later), milliseconds(3000));
  EXPECT_EQ(t.reserve("a", later), milliseconds(3000));  // clamped: the first holds [3 s, 6 s)
  // A minute after the last failure the address starts afresh.
  EXPECT_EQ(t.reserve("a", later + seconds(61)), milliseconds(0));
  EXPECT_EQ(t.failed("a", later + seconds(61)), milliseconds(0));
  EXPECT_EQ(t.reserve("a", later + seconds(61)), milliseconds(0));
}

TEST(FTPLoginThrottle, RemembersABoundedNumberOfAddresses) {
  FTPLoginThrottle t(std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::seconds(60));
  const auto now = FTPLoginThrottle::Clock::now();
  // The addresses all differ and their failures lie about 4.2 seconds apart in total, far less
  // than the 60 second window. None can expire, so only the limit on entries keeps the size down.
  for (size_t i = 0; i < kFTPMaxThrottledAddresses + 100; ++i) {
    (void)t.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                   now + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(t.size(), kFTPMaxThrottledAddresses);
}

}  // namespace sonarch::server
