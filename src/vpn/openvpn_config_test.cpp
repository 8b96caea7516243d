// What of the operator's OpenVPN configuration reaches openvpn: the places a configuration (or a file
// it names) may be read from, and the directive filter against the ways openvpn itself reads a line.

#include "vpn/openvpn_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vpn/vpn_test_env.h"

namespace sonarch::vpn {
namespace {

using testing::WorkDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// The functions under test are free functions without state, so a directory is all they need. It
// must lie outside /proc, /sys, /dev, /run and the data directory, or the files meant to be
// accepted would be refused for their place.
class OpenVPNConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = WorkDir() + "/cfg-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  std::string dir_;
};

// ReadConfigFile resolves the real path first and judges that, so a link is as good or as bad as
// its target. The cases cover each ground for refusal: the place, the kind of file, control
// characters in the name, the size and a relative path.
TEST_F(OpenVPNConfigFiles, ReadConfigFileRefusalsReadLikeAMissingFile) {
  const std::string good = dir_ + "/client.ovpn";
  WriteFile(good, "client\n");
  const std::string fifo = dir_ + "/fifo.ovpn";
  // Refused by its type before it is opened. Nobody writes to this pipe, so a plain blocking open
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/big.ovpn";
  // One byte past the limit, 1048577, is refused, while exactly 1048576 below is accepted: the
  // limit itself is still allowed.
  WriteFile(big, std::string(kMaxConfigFileSize + 1, 'x'));
  const std::string exact = dir_ + "/exact.ovpn";
  WriteFile(exact, std::string(kMaxConfigFileSize, '#'));
  // Accepted although the file is opened with O_NOFOLLOW, because what gets opened is the resolved
  // path of client.ovpn and no longer the link.
  fs::create_symlink(good, dir_ + "/link.ovpn");
  // The name lies in an allowed directory but resolves into /proc, so a check on the given name
  // alone would let it through.
  fs::create_symlink("/proc/self/environ", dir_ + "/environ.ovpn");
  fs::create_directories(WorkDir() + "/data");
  // An ordinary, readable file whose only flaw is its place. It is reached directly, through a
  // link and through "data/../data", and each way resolves to the same refused path.
  const std::string inData = WorkDir() + "/data/planted.ovpn";
  WriteFile(inData, "client\n");
  fs::create_symlink(inData, dir_ + "/data-link.ovpn");

  const auto missing = [](const std::string& p) { return "config file not found: " + p; };
  // The row with good + "\n" is refused for the control character before the path is looked up,
  // and its error repeats the newline as given.
  struct Case {
    std::string path;
    std::string error;  // "" when read
  } cases[] = {
      {good, ""},
      {dir_ + "/link.ovpn", ""},
      {exact, ""},
      {dir_ + "/missing.ovpn", missing(dir_ + "/missing.ovpn")},
      // Refused places and kinds read exactly like the missing file above.
      {dir_, missing(dir_)},
      {fifo, missing(fifo)},
      {"/dev/zero", missing("/dev/zero")},
      {"/proc/self/environ", missing("/proc/self/environ")},
      {"/sys/kernel/uevent_seqnum", missing("/sys/kernel/uevent_seqnum")},
      {"/run", missing("/run")},
      {dir_ + "/environ.ovpn", missing(dir_ + "/environ.ovpn")},
      {inData, missing(inData)},
      {dir_ + "/data-link.ovpn", missing(dir_ + "/data-link.ovpn")},
      {WorkDir() + "/data/../data/planted.ovpn", missing(WorkDir() + "/data/../data/planted.ovpn")},
      {good + "\n", missing(good + "\n")},
      // These two reveal nothing about other files: texts of their own.
      {big, "config file is too large: " + big},
      {"client.ovpn", "config file path is not absolute: client.ovpn"},
  };
  for (const auto& c : cases) {
    auto r = ReadConfigFile(c.path);
    EXPECT_EQ(r.ok(), c.error.empty()) << c.path;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
  // Confirms the content; the table only checks whether reading succeeded.
  EXPECT_EQ(*ReadConfigFile(good), "client\n");
  // The error kind has to match as well as the text, since callers sort errors by IsNotFoundError.
  // A refused place must look missing there too, while an oversized file must not.
  EXPECT_TRUE(IsNotFoundError(ReadConfigFile("/proc/self/environ").error()));
  EXPECT_FALSE(IsNotFoundError(ReadConfigFile(big).error()));
}

// Both paths depend on the working directory alone; nothing in the operator's configuration can
// move them.
TEST_F(OpenVPNConfigFiles, PrivateDirectoryIsFixedInsideTheDataDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(OpenVPNPrivateDir(), std::string(cwd) + "/data/openvpn");
  EXPECT_EQ(OpenVPNCredentialsPath(), std::string(cwd) + "/data/openvpn/auth.txt");
  // The one place openvpn reads the password from is no place a configuration may name.
  fs::create_directories(OpenVPNPrivateDir());
  // The probe really exists as a regular file, so the refusals below come from its place and not
  // from its absence. The suffix keeps the test away from the credentials file itself.
  WriteFile(OpenVPNCredentialsPath() + ".probe", "x\n");
  EXPECT_FALSE(IsReadablePlace(OpenVPNCredentialsPath() + ".probe"));
  EXPECT_FALSE(IsReadablePlace("data/openvpn/auth.txt.probe"));  // relative, from the working directory
  fs::remove(OpenVPNCredentialsPath() + ".probe");
}

// Accepted paths have to exist on disk, because the filter resolves each file a directive names.
// The refusals need care for the same reason: a file that is simply absent gives the same error as
// one in a forbidden place.
TEST_F(OpenVPNConfigFiles, DirectiveFilterTable) {
  const std::string ca = dir_ + "/ca.crt";
  WriteFile(ca, "-----BEGIN CERTIFICATE-----\n");
  // A directory passes for capath, and for crl-verify only when the word "dir" follows it.
  const std::string crlDir = dir_ + "/crl";
  fs::create_directories(crlDir);
  // Created so that its refusal under auth-user-pass proves the check on the data directory and
  // not a missing file.
  const std::string inData = WorkDir() + "/data/secret.key";
  fs::create_directories(WorkDir() + "/data");
  WriteFile(inData, "x\n");
  // Written relative to the working directory, the base from which the filter resolves relative
  // names.
  const std::string relCa = fs::relative(ca, fs::current_path()).string();

  // Holds a line that would be a hook anywhere else. Inside the block nothing but the closing tag
  // is interpreted, so the line must survive and must not show up in leftOut.
  const std::string block =
      "<ca>\n-----BEGIN CERTIFICATE-----\nup /bin/sh -c evil\nMIIB\n-----END CERTIFICATE-----\n</ca>";
  struct Case {
    std::string name;
    std::string in;
    // The filter only asks whether this is empty, so the path need not exist. Even then it adds no
    // auth-user-pass line to its output; createTempConfig does that.
    std::string credentials;
    // Kept lines are copied as written, "\r" and comments included. Names are compared whole, so
    // "up-delay" stays while "up" goes. The seven spellings of up and down leave an empty text:
    // only the empty piece after the last newline is kept.
    std::string out;                   // the filtered text when accepted
    // Each name appears once, in order of first appearance: seven lines spelling up and down give
    // just {"up", "down"}. A family is listed by its prefix, so management and management-hold
    // together give "management", and both pkcs11 lines give "pkcs11-". With credentials, a
    // dropped auth-user-pass line is not listed, but auth-user-pass-verify is.
    std::vector<std::string> leftOut;  // names of what was left out
    // Length is checked before content, so even a comment is refused when too long: 2 + 254 + 7 =
    // 263 characters against the limit of 254. openvpn would split such a line and read its tail
    // as a directive. A line of exactly 254 passes.
    std::string error;                 // the refusal, "" when accepted
  } cases[] = {
      {"a plain client configuration passes byte for byte",
       "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\n# a comment\n; another\n\nnobind\r\nverb 3\n",
       "",
       "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\n# a comment\n; another\n\nnobind\r\nverb 3\n",
       {},
       ""},
      {"every hook that runs a program is left out",
       "client\nscript-security 2\nup \"/bin/sh /x/evil.sh\"\ndown /x/d\nroute-up /x/r\nroute-pre-down /x/r\n"
       "ipchange /x/i\nlearn-address /x/l\nclient-connect /x/c\nclient-disconnect /x/c\n"
       "auth-user-pass-verify /x/v via-file\ntls-verify /x/t\ntls-crypt-v2-verify /x/t\nup-delay\nremote a 1\n",
       "",
       "client\nup-delay\nremote a 1\n",
       {"script-security", "up", "down", "route-up", "route-pre-down", "ipchange", "learn-address", "client-connect",
        "client-disconnect", "auth-user-pass-verify", "tls-verify", "tls-crypt-v2-verify"},
       ""},
      {"code, other configurations, files written as root, and what the client sets itself",
       "plugin /x/p.so\nengine dynamic\nproviders legacy default\nconfig /etc/other.conf\nsetenv opt up /x/e\n"
       "setenv-safe FOO 1\niproute /x/ip\ncd /\nchroot /x\ndaemon\nlog /etc/passwd\nlog-append /x\nwritepid /etc/x\n"
       "status /etc/x\ntmp-dir /x\nreplay-persist /x\ntls-export-cert /x\nifconfig-pool-persist /x\n"
       "client-config-dir /x\nauth-gen-token-secret /x\ngenkey secret /etc/passwd\ndev-node /dev/watchdog\n"
       "management 127.0.0.1 7505\nmanagement-hold\npkcs11-providers /x/p.so\npkcs11-id x\nclient\n",
       "",
       "client\n",
       {"plugin",
        "engine",
        "providers",
        "config",
        "setenv",
        "setenv-safe",
        "iproute",
        "cd",
        "chroot",
        "daemon",
        "log",
        "log-append",
        "writepid",
        "status",
        "tmp-dir",
        "replay-persist",
        "tls-export-cert",
        "ifconfig-pool-persist",
        "client-config-dir",
        "auth-gen-token-secret",
        "genkey",
        "dev-node",
        "management",
        "pkcs11-"},
       ""},
      {"spellings openvpn reads as the same directive",
       "\"up\" /x/a\n--up /x/b\n  \tup /x/c\n'down' /x/d\nUP /x/e\n\vup /x/f\nu\\p /x/g\n",
       "",
       "",
       {"up", "down"},
       ""},
      {"a byte-order mark on a later line is no blank",
       "client\n\xEF\xBB\xBFup /x/a\n",
       "",
       "",
       {},
       "config file is malformed: line 2"},
      {"a byte-order mark on the first line does not hide a directive",
       "\xEF\xBB\xBFup /x/a\nclient",
       "",
       "client",
       {"up"},
       ""},
      {"inline blocks pass unchanged, whatever they hold",
       "client\n" + block + "\nremote a 1\n",
       "",
       "client\n" + block + "\nremote a 1\n",
       {},
       ""},
      {"a connection block is filtered like the rest",
       "<connection>\nremote a 1\nup /x/e\n</connection>\nclient\n",
       "",
       "<connection>\nremote a 1\n</connection>\nclient\n",
       {"up"},
       ""},
      {"an inline block of a left-out directive goes whole",
       "<plugin>\nx\n</plugin>\nclient\n",
       "",
       "client\n",
       {"plugin"},
       ""},
      {"a block inside a connection block",
       "<connection>\n<ca>\nx\n</connection>\nup /x/e\n</ca>\n</connection>\n",
       "",
       "",
       {},
       "config file is malformed: line 2"},
      {"a block that is never closed",
       "client\n<ca>\nx\n",
       "",
       "",
       {},
       "config file is malformed: an inline block is not closed"},
      {"a closing tag without its block", "client\n</ca>\n", "", "", {}, "config file is malformed: line 2"},
      {"a line longer than openvpn reads as one",
       "# " + std::string(kMaxConfigLine, 'a') + "up /x/e\n",
       "",
       "",
       {},
       "config file is malformed: line 1"},
      {"a line of exactly the longest length",
       std::string(kMaxConfigLine, '#') + "\n",
       "",
       std::string(kMaxConfigLine, '#') + "\n",
       {},
       ""},
      {"a NUL byte", std::string("client\nverb 3\0up /x\n", 20), "", "", {}, "config file is malformed: line 2"},
      {"an open quote", "client\nremote \"a 1\n", "", "", {}, "config file is malformed: line 2"},
      {"a file that is no configuration",
       "root:$y$j9T$abc:19000:0:99999:7:::\nclient\n",
       "",
       "",
       {},
       "config file is malformed: line 1"},
      {"files named by directives, in readable places",
       "ca " + ca + "\ncapath " + crlDir + "\ncrl-verify " + crlDir + " dir\nca " + relCa +
           "\nca [inline]\ndh none\nhttp-proxy p 8080 auto\nauth-user-pass\nsecret \"" + ca + "\" 1\n",
       "",
       "ca " + ca + "\ncapath " + crlDir + "\ncrl-verify " + crlDir + " dir\nca " + relCa +
           "\nca [inline]\ndh none\nhttp-proxy p 8080 auto\nauth-user-pass\nsecret \"" + ca + "\" 1\n",
       {},
       ""},
      {"a file in the process tree",
       "ca /proc/self/environ\n",
       "",
       "",
       {},
       "config file refers to a file that cannot be used: ca"},
      {"credentials read from a root-only place",
       "auth-user-pass " + inData + "\n",
       "",
       "",
       {},
       "config file refers to a file that cannot be used: auth-user-pass"},
      {"a proxy password file on a device",
       "http-proxy p 8080 /dev/zero basic\n",
       "",
       "",
       {},
       "config file refers to a file that cannot be used: http-proxy"},
      {"a missing file reads like a refused one",
       "key " + dir_ + "/missing.key\n",
       "",
       "",
       {},
       "config file refers to a file that cannot be used: key"},
      {"a quoted path is the path openvpn sees",
       "cert \"/proc/self/environ\"\n",
       "",
       "",
       {},
       "config file refers to a file that cannot be used: cert"},
      {"with credentials every line naming auth-user-pass goes, inline block included",
       "client\n# auth-user-pass below\nauth-user-pass /proc/self/environ\n<auth-user-pass>\nu\np\n</auth-user-pass>\n"
       "auth-user-pass-verify /x via-file\nremote a 1",
       "/data/openvpn/auth.txt",
       "client\nremote a 1",
       {"auth-user-pass-verify"},
       ""},
  };
  for (const auto& c : cases) {
    auto r = FilterOpenVPNConfig(c.in, c.credentials);
    EXPECT_EQ(r.ok(), c.error.empty()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      // A refusal carries no filtered text, so the two comparisons below would have nothing to
      // read.
      continue;
    }
    EXPECT_EQ(r->text, c.out) << c.name;
    EXPECT_EQ(r->leftOut, c.leftOut) << c.name;
  }
}

}  // namespace
}  // namespace sonarch::vpn
