/*
 * Runs the request checks on accepted and refused values, with the refused ones chosen so that
 * each rule has an input that breaks it. The text checks need nothing from the machine, while the
 * device cases look into its /dev. The zone test builds a small database in the temporary
 * directory, then switches to the system's, which must be installed. Because the zone directory is
 * process-wide, that test has to set it back.
 */
#include "network/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace sonarch::network {
namespace {

TEST(Checks, InterfaceNames) {
  // The last name has 15 characters, the longest allowed; the refused list below has one with 16.
  for (const char* ok : {"eth0", "wlan0", "br-lan", "a_b.c", "abcdefghijklmno"}) {
    EXPECT_TRUE(CheckInterfaceName(ok).ok()) << ok;
  }
  for (const char* bad : {"", "abcdefghijklmnop", "-eth0", ".", "..", "eth/0", "eth 0", "eth0\n", "eth0;ls"}) {
    EXPECT_FALSE(CheckInterfaceName(bad).ok()) << bad;
  }
}

TEST(Checks, AddressesAndMasks) {
  EXPECT_TRUE(IsIPv4("192.168.1.10"));
  for (const char* bad : {"192.168.1", "192.168.1.256", "01.2.3.4", "1.2.3.4.5", "1.2.3.4/24", " 1.2.3.4", ""}) {
    EXPECT_FALSE(IsIPv4(bad)) << bad;
  }
  EXPECT_TRUE(IsIPAddress("2001:db8::1"));
  struct Case {
    const char* mask;
    const char* prefix;
  } good[] = {{"", "24"},
              {"0", "0"},
              {"8", "8"},
              {"32", "32"},
              {"255.255.240.0", "20"},
              {"0.0.0.0", "0"},
              {"255.255.255.255", "32"}};
  for (auto& c : good) {
    auto p = NetmaskPrefix(c.mask);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(p.ok()) << c.mask;
    EXPECT_EQ(*p, c.prefix) << c.mask;
  }
  // "024" would be octal (/20) to ip.
  for (const char* bad : {"024", "33", "-1", "255.0.255.0", "255.255.255.1", "24 ", "abc"}) {
    EXPECT_FALSE(NetmaskPrefix(bad).ok()) << bad;
  }
  // Covers the empty netmask, the empty gateway and a blank item between two commas in one call.
  EXPECT_TRUE(CheckStaticIP("eth1", "10.0.0.2", "", "", "8.8.8.8, , 2001:db8::1").ok());
  EXPECT_FALSE(CheckStaticIP("eth1", "10.0.0.2", "", "10.0.0", "").ok());
  EXPECT_FALSE(CheckStaticIP("eth1", "10.0.0.2/24", "", "", "").ok());
  EXPECT_FALSE(CheckStaticIP("eth1", "10.0.0.2", "", "", "8.8.8.8, nameserver").ok());
}

TEST(Checks, WiFiValues) {
  // Non-ASCII text, angle brackets and a single quote are legal; only the double quote and control
  // characters are refused.
  EXPECT_TRUE(CheckWiFiConnect("wlan0", "Дом <b>'", "pass word", "RU").ok());
  EXPECT_TRUE(CheckWiFiConnect("wlan0", "Open", "", "").ok());
  EXPECT_FALSE(CheckWiFiConnect("wlan0", "a\"b", "", "").ok());
  // Written between quotes into a configuration file, this password would close its value and open
  // a second network block.
  EXPECT_FALSE(CheckWiFiConnect("wlan0", "a", "x\"\n}\nnetwork={", "").ok());
  EXPECT_FALSE(CheckWiFiConnect("wlan0", "a\tb", "", "").ok());
  EXPECT_FALSE(CheckWiFiConnect("wlan0", "a", "", "RUS").ok());
  EXPECT_FALSE(CheckWiFiConnect("wlan0", "a", "", "R-").ok());
}

TEST(Checks, PathsAndDevices) {
  for (const char* ok : {"/mnt/usb", "/mnt/my disk", "/", "/mnt/.hidden"}) EXPECT_TRUE(CheckMountPoint(ok).ok()) << ok;
  for (const char* bad : {"", "mnt/usb", "/mnt/../etc", "/mnt/./x", "/mnt/x\n"}) {
    EXPECT_FALSE(CheckMountPoint(bad).ok()) << bad;
  }
  // These fail at different stages: three lack the "/dev/" prefix, one has a ".." component,
  // /dev/null is a character device and the nonexistent name does not resolve.
  for (const char* bad : {"-rf", "/dev/../etc/passwd", "/etc/passwd", "/dev/null", "/dev/nonexistent-xyz", "sda1"}) {
    EXPECT_FALSE(ResolveDevice(bad).ok()) << bad;
  }
  EXPECT_TRUE(CheckLabel("MY_DISK").ok());
  EXPECT_FALSE(CheckLabel("a\nb").ok());
  EXPECT_TRUE(CheckNTPServer("").ok());
  EXPECT_TRUE(CheckNTPServer("pool.ntp.org").ok());
  EXPECT_TRUE(CheckNTPServer("2001:db8::1").ok());
  EXPECT_FALSE(CheckNTPServer("-q").ok());
  EXPECT_FALSE(CheckNTPServer("a b").ok());
}

TEST(Checks, Zones) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("zones-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Europe");
  // The temporary stream closes at the end of the statement, so the content is on file before
  // ZoneFile reads it.
  std::ofstream(dir / "Europe/Moscow") << "TZif2...";
  std::ofstream(dir / "notzif") << "hello";
  fs::create_symlink("Europe/Moscow", dir / "MSK");
  fs::path outside = dir.string() + "-outside";
  // The content is valid on purpose: "escape" can then be refused only for where it leads.
  std::ofstream(outside) << "TZif2...";
  fs::create_symlink(outside, dir / "escape");
  fs::create_symlink("/etc/localtime", dir / "localtime");
  SetZoneInfoDirForTest(dir.string());
  EXPECT_TRUE(ZoneFile("Europe/Moscow").ok());
  EXPECT_TRUE(ZoneFile("MSK").ok());
  for (const char* bad :
       {"", "/etc/passwd", "Europe", "Europe/../Europe/Moscow", "notzif", "escape", "localtime", "Nowhere/City"}) {
    EXPECT_FALSE(ZoneFile(bad).ok()) << bad;
  }
  EXPECT_EQ(ZoneFile("Nowhere").error().message(), "timezone not found: Nowhere");
  // Restores the default for later tests; the checks from here on read the installed database.
  SetZoneInfoDirForTest("/usr/share/zoneinfo");
  EXPECT_TRUE(ZoneFile("UTC").ok());
  EXPECT_TRUE(ZoneFile("Europe/Moscow").ok());
  // Not every system has this link in its database, so the case runs only where it exists.
  if (fs::is_symlink("/usr/share/zoneinfo/localtime")) {
    EXPECT_FALSE(ZoneFile("localtime").ok());
  }
  fs::remove_all(dir);
  fs::remove(outside);
}

}  // namespace
}  // namespace sonarch::network
