/*
 * Checks two things the network code depends on: the pkill pattern for a DHCP client singles out
 * one interface, and a file written with kFreshFile takes the place of whatever stood at its path.
 * The patterns run through the POSIX regex functions, the files are real ones in a directory named
 * after the process id.
 */
#include "network/network_manager.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace sonarch::network {
namespace {

// pkill reads its pattern as an extended regular expression against whole command lines.
bool matches(const std::string& pattern, const std::string& cmdline) {
  regex_t re;
  EXPECT_EQ(regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);
  bool m = regexec(&re, cmdline.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return m;
}

TEST(DhclientPattern, MatchesOnlyThisInterfacesClient) {
  const std::string p = DhclientPattern("eth1.5");
  EXPECT_EQ(p, "^([^ ]*/)?dhclient( [^ ]+)* eth1\\.5$");
  EXPECT_TRUE(matches(p, "dhclient -v eth1.5"));
  EXPECT_TRUE(matches(p, "/sbin/dhclient -1 -pf /run/dhclient.eth1.5.pid eth1.5"));
  // The escaped dot keeps eth105 out, and the closing $ keeps out eth1.50 here and eth10 below.
  EXPECT_FALSE(matches(p, "dhclient -v eth105"));
  EXPECT_FALSE(matches(p, "dhclient -v eth1.50"));
  // This command line contains the pattern text but starts with sudo, so the ^ anchor rejects it.
  EXPECT_FALSE(matches(p, "sudo pkill -f " + p));
  EXPECT_FALSE(matches(DhclientPattern("eth1"), "dhclient -v eth10"));
}

TEST(FreshFile, ReplacesLinksAndLooseModes) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("fresh-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "target";
  std::ofstream(target) << "untouched";
  fs::path file = dir / "wpa.conf";
  fs::create_symlink(target, file);
  ASSERT_FALSE(base::WriteNewFile(file.string(), "secret", 0600, kFreshFile));
  std::stringstream t;
  t << std::ifstream(target).rdbuf();
  EXPECT_EQ(t.str(), "untouched");
  EXPECT_FALSE(fs::is_symlink(file));

  // Second case: a regular file with mode 0644 must come back as exactly 0600, with only the new
  // content.
  fs::remove(file);
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms(0644));
  ASSERT_FALSE(base::WriteNewFile(file.string(), "new", 0600, kFreshFile));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream f;
  f << std::ifstream(file).rdbuf();
  EXPECT_EQ(f.str(), "new");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sonarch::network
