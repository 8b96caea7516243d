// The checks that stand between request values and the files and commands of the VPN clients, the
// files that hold secrets, the listing parsers and the cancellable delayed work.

#include "vpn/vpn_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/timer.h"
#include "vpn/openvpn_client.h"
#include "vpn/vpn_test_env.h"

namespace sonarch::vpn {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WorkDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// A well-formed key. Several malformed cases below differ from it by a single edit, so each of
// them points at one rule.
constexpr const char* kKey = "wHrfwHswpp0XK7zT/kqptTzXV1PmlwQ/mv0hoVuJPk8=";

// The variant with a line break still has 44 characters, so the digit check must refuse it, not
// the length check. The mask of eight asterisks is no key either, which is why code that accepts
// it from a request has to test for it separately.
TEST(VPNChecks, WireGuardKeys) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {kKey, true},
      {"8FAlxOwmAqKEjGsumMHtH0qjEq6JEMpYpMHqqGN9HWY=", true},
      {"wHrfwHswpp0XK7zT/kqptTzXV1PmlwQ/mv0hoVuJPk", false},    // no padding
      {"wHrfwHswpp0XK7zT/kqptTzXV1PmlwQ/mv0hoVuJPk9=", false},  // unused bits set
      {"wHrfwHswpp0XK7zT/kqptTzXV1PmlwQ/mv0hoVuJP-8=", false},  // not base64
      {"wHrfwHswpp0XK7zT/kqptTzXV1PmlwQ/mv0hoVuJPk8==", false},
      {"wHrfwHswpp0XK7zT/kqptTzXV1PmlwQ/mv0hoVu\nPk8=", false},
      {"", false},
      {"********", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWireGuardKey(c.key), c.ok) << c.key;
}

TEST(VPNChecks, AddressListsEndpointsAndInterfaceNames) {
  for (const char* ok : {"10.8.0.2/32", "10.8.0.0/24, 0.0.0.0/0", "10.8.0.99/32,fd00::2/64", " 10.0.0.0/8 "}) {
    EXPECT_TRUE(IsCIDRList(ok)) << ok;
  }
  // Empty items are refused here, although SplitList would skip them. The item with a line break
  // stands for a value that would add a line of its own to a configuration file.
  for (const char* bad : {"10.8.0.2", "10.8.0.2/33", "10.8.0.0/24,", "10.8.0.0/24,,10.9.0.0/24", "10.8.0.300/24",
                          "10.8.0.0/24\nPostUp = rm -rf /", "fd00::/129", "10.8.0.0/-1", "x/24", ""}) {
    EXPECT_FALSE(IsCIDRList(bad)) << bad;
  }
  // Ports 1 and 65535 are the ends of the accepted range; 0 and 65536 just outside it are refused
  // below. An IPv6 host needs brackets, since its own colons would hide where the port begins.
  for (const char* ok : {"192.168.77.1:51820", "vpn.example.com:51820", "[fd00::1]:51820", "a:1", "h:65535"}) {
    EXPECT_TRUE(IsEndpoint(ok)) << ok;
  }
  for (const char* bad : {"192.168.77.1", "host:0", "host:65536", "host:", ":51820", "fd00::1:51820", "bad host:51820",
                          "-host:1", "host:51820\n[Peer]", "h_st:1", "[nope]:1"}) {
    EXPECT_FALSE(IsEndpoint(bad)) << bad;
  }
  // 15 characters is the longest name Linux takes for an interface; the 16-character one below
  // must fail.
  for (const char* ok : {"wg0", "wg-office.1", "a", "abcdefghijklmno", "A_b"})
    EXPECT_TRUE(IsValidInterfaceName(ok)) << ok;
  // "/", "." and ".." have a meaning in paths, and a leading "-" could be read as an option by a
  // command.
  for (const char* bad : {"", "-wg0", "abcdefghijklmnop", "wg/0", "wg 0", "wg0\n", "wg=0", "wg+0", "../x", ".", ".."}) {
    EXPECT_FALSE(IsValidInterfaceName(bad)) << bad;
  }
}

TEST(VPNChecks, SplitListTrimsAndSkipsEmptyItems) {
  EXPECT_EQ(SplitList(" 10.8.0.0/24 ,, 0.0.0.0/0,"), (std::vector<std::string>{"10.8.0.0/24", "0.0.0.0/0"}));
  EXPECT_TRUE(SplitList("").empty());
}

// The IPv6 line follows the IPv4 line in the first listing and precedes it in the second, so
// passing it over is tested too. Error texts of the tools hold no "inet " and must give an empty
// address.
TEST(VPNChecks, ListingParsersReadTheRealFormats) {
  const std::string ifconfig =
      "tun0: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1500\n"
      "        inet 10.9.0.2  netmask 255.255.255.0  destination 10.9.0.2\n"
      "        inet6 fe80::5c1e:7b1b:2f3a:1c2d  prefixlen 64  scopeid 0x20<link>\n"
      "        unspec 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  txqueuelen 500  (UNSPEC)\n";
  EXPECT_EQ(InetFromIfconfig(ifconfig), "10.9.0.2");
  // The older ifconfig form has "addr:" joined to the address, and the parser returns the field as
  // printed.
  EXPECT_EQ(InetFromIfconfig("        inet addr:10.9.0.2  P-t-P:10.9.0.2  Mask:255.255.255.0\n"), "addr:10.9.0.2");
  const std::string ipAddr =
      "7: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc fq_codel state UNKNOWN group default qlen 500\n"
      "    link/none \n"
      "    inet6 fe80::1/64 scope link\n"
      "    inet 10.8.0.2/24 scope global wg0\n"
      "       valid_lft forever preferred_lft forever\n";
  EXPECT_EQ(InetFromIpAddr(ipAddr), "10.8.0.2");
  EXPECT_EQ(InetFromIpAddr("Device \"tun0\" does not exist.\n"), "");
  EXPECT_EQ(InetFromIfconfig("tun0: error fetching interface information: Device not found\n"), "");
}

// The secret occurs twice to show that the search goes on after a replacement. The empty entry
// must be skipped, or the call would not return.
TEST(VPNChecks, MaskSecretsReplacesEveryHeldSecret) {
  EXPECT_EQ(MaskSecrets(std::string("Key is not the correct length or format: `") + kKey + "` " + kKey, {kKey, ""}),
            "Key is not the correct length or format: `********` ********");
}

// A plain path stays bare, a blank brings quotes around the path, and a quote or backslash inside
// it gets a backslash in front.
TEST(VPNChecks, CredentialsLineQuotesBlanksQuotesAndBackslashes) {
  EXPECT_EQ(AuthUserPassLine("/etc/openvpn/auth/auth.txt"), "auth-user-pass /etc/openvpn/auth/auth.txt");
  EXPECT_EQ(AuthUserPassLine("/etc/my vpn/auth/auth.txt"), "auth-user-pass \"/etc/my vpn/auth/auth.txt\"");
  EXPECT_EQ(AuthUserPassLine("/etc/a\"b\\c/auth/auth.txt"), "auth-user-pass \"/etc/a\\\"b\\\\c/auth/auth.txt\"");
}

class VPNFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not meet each other's
    // files.
    dir_ = WorkDir() + "/files-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  std::string dir_;
};

TEST_F(VPNFiles, SecretFilesAreNewPrivateFilesAndNeverFollowLinks) {
  const std::string target = dir_ + "/victim";
  WriteFile(target, "keep me");
  const std::string path = dir_ + "/auth.txt";
  fs::create_symlink(target, path);

  // An Error is true when it holds a failure, so ASSERT_FALSE expects success here and EXPECT_TRUE
  // further down expects a refusal.
  ASSERT_FALSE(WriteSecretFile(path, "user\npass\n"));
  // The link itself was replaced by a regular file; its target keeps the old text.
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(path), "user\npass\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing is left beside it.
  int entries = 0;
  // Adds 1 for each name except the link's target. A total of 1 is auth.txt alone, so the fresh
  // name used for writing is gone.
  for (auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != "victim";
  EXPECT_EQ(entries, 1);

  // The exclusive form refuses an existing name or a link.
  const std::string linked = dir_ + "/openvpn_temp_1.conf";
  fs::create_symlink(target, linked);
  EXPECT_TRUE(CreateExclusiveFile(linked, "secret"));
  // This path is the regular file written above, so existing files are covered as well as links.
  EXPECT_TRUE(CreateExclusiveFile(path, "secret"));
  EXPECT_EQ(ReadFile(target), "keep me");
  const std::string fresh = dir_ + "/openvpn_temp_2.conf";
  ASSERT_FALSE(CreateExclusiveFile(fresh, "body"));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(VPNFiles, PrivateDirectoryIsOursAndClosed) {
  const std::string made = dir_ + "/a/b/auth";
  ASSERT_FALSE(EnsurePrivateDir(made));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string open = dir_ + "/open";
  // The umask limits the mode of a new directory, so the chmod below sets 0755 explicitly to give
  // EnsurePrivateDir something to tighten.
  fs::create_directories(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_FALSE(EnsurePrivateDir(open));
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string link = dir_ + "/linked";
  fs::create_symlink(open, link);
  // The target has just passed the same check, so the refusal can only come from the link.
  EXPECT_TRUE(EnsurePrivateDir(link));
  WriteFile(dir_ + "/file", "x");
  EXPECT_TRUE(EnsurePrivateDir(dir_ + "/file"));
}

TEST(VPNDelayedWork, CancelStopsPendingWorkAndEndsPauses) {
  base::ManualTimerClock clock;  // the work waits on the timer service; the pauses are real waits
  DelayedWork work;
  std::atomic<int> ran{0};
  work.Schedule(200ms, [&](uint64_t) { ++ran; });
  work.Schedule(0ms, [&](uint64_t) { ++ran; });
  // Runs what is due at 0 ms and leaves the action due at 200 ms pending.
  clock.Advance(0ms);
  ASSERT_EQ(ran.load(), 1);
  work.Cancel();
  // Passes the 200 ms mark; the count would become 2 if the cancelled action still ran.
  clock.Advance(400ms);
  EXPECT_EQ(ran.load(), 1);

  const uint64_t epoch = work.Current();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    work.Cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(work.Pause(30s, epoch));
  // The pause should end after about 100 ms. The 10 s limit leaves room for a slow machine and
  // still lies well under the full 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  canceller.join();
  EXPECT_TRUE(work.Pause(10ms, work.Current()));

  // Work of a start that a Stop has cancelled is never armed, even when it is asked for afterwards
  // (a monitor that saw the loss just before the Stop).
  const uint64_t old = work.Current();
  work.Cancel();
  work.ScheduleIn(old, 0ms, [&](uint64_t) { ++ran; });
  work.ScheduleIn(work.Current(), 0ms, [&](uint64_t) { ran += 10; });
  clock.Advance(0ms);
  // 1 from before plus 10 from the current epoch. A result of 12 would mean that the stale action
  // had run too.
  EXPECT_EQ(ran.load(), 11);
}

}  // namespace
}  // namespace sonarch::vpn
