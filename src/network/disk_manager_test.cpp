/*
 * Tests the refusals that come before any disk tool runs, and the path walk on a private directory
 * tree. Errors are compared by their full text, which also shows which check refused. The busy
 * test reads the real root device of the machine and is skipped where "/" has none, as in many
 * containers. The only directories made are below a temporary one.
 */
#include "network/disk_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sonarch::network {
namespace {

// The device node behind "/" (read-only look-ups; nothing is run).
std::string rootDeviceNode() {
  struct stat st {};
  if (::stat("/", &st) != 0) return "";
  std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                   "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is eight characters long, so "DEVNAME=sda2" gives "/dev/sda2".
    if (line.rfind("DEVNAME=", 0) == 0) return "/dev/" + line.substr(8);
  }
  return "";
}

// /dev/null exists but is a character device, which covers the other refusal.
TEST(BusyReason, TheDeviceOfRootIsBusyByNumber) {
  const std::string root = rootDeviceNode();
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    GTEST_SKIP() << "\"/\" is not on a block device here";
  }
  EXPECT_EQ(BusyReason(root), "mounted");
  EXPECT_EQ(BusyReason("/dev/null"), "not a block device");
}

TEST(DiskChecks, RefusedBeforeAnythingRuns) {
  EXPECT_EQ(CheckMount("/dev/null", "/mnt/x").message(), "invalid device: not a block device");
  EXPECT_EQ(CheckFormat("-F", "").message(), "invalid device");
  // The device is judged before the file system name and the tools, so no mkfs is looked up.
  EXPECT_EQ(GetDiskManager().FormatDisk("/dev/../etc/passwd", "ext4", "").message(), "invalid device");
  EXPECT_EQ(GetDiskManager().UnmountDisk("mnt/usb", false, "").message(), "invalid mount point");
}

TEST(DiskChecks, MountPointsOnlyBelowTheRoots) {
  EXPECT_EQ(CheckUnmount("/").message(), "invalid mount point: must be below /mnt or /media");
  EXPECT_EQ(CheckUnmount("/proc").message(), "invalid mount point: must be below /mnt or /media");
  EXPECT_EQ(CheckUnmount("/mnt").message(), "invalid mount point: must be below /mnt or /media");
  // The short message shows that CheckMountPoint refused the "..", before the comparison with the
  // roots.
  EXPECT_EQ(CheckUnmount("/mnt/../etc").message(), "invalid mount point");
  EXPECT_EQ(CheckUnmount("/mntx/usb").message(), "invalid mount point: must be below /mnt or /media");
  EXPECT_EQ(GetDiskManager().UnmountDisk("/proc", false, "").message(),
            "invalid mount point: must be below /mnt or /media");
}

// The walk on a private root: links anywhere on the way refuse, missing parts are made only on request.
TEST(DiskChecks, TheWalkRefusesLinksAndMakesMissingParts) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/sonarch-mnt-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = std::string(tmpl) + "/mnt";
  namespace fs = std::filesystem;
  fs::create_directories(root + "/disk");
  fs::create_directory_symlink("/etc", root + "/out");
  // This link stays inside the root, yet it is refused like the one to /etc: the walk accepts no
  // links at all, wherever they lead.
  fs::create_directory_symlink(root + "/disk", root + "/alias");
  std::ofstream(root + "/file") << "x";
  const std::vector<std::string> roots{root};
  struct Case {
    std::string path;
    bool create;
    bool mustExist;
    std::string want;  // the clean path, or the refusal
  };
  // The cases for "/new/usb" rely on nobody having made it, so the call that creates it comes
  // after the loop.
  const std::vector<Case> cases = {
      {root + "/disk", false, true, root + "/disk"},
      {root + "//disk/", false, true, root + "/disk"},
      {root + "/new/usb", false, false, root + "/new/usb"},
      {root + "/new/usb", false, true, "invalid mount point: no such directory"},
      {root + "/out", false, false, "invalid mount point: a symbolic link on the way"},
      {root + "/out/cron.d", true, true, "invalid mount point: a symbolic link on the way"},
      {root + "/alias/x", true, true, "invalid mount point: a symbolic link on the way"},
      {root + "/file/x", true, true, "invalid mount point: not a directory"},
      {root, true, true, "invalid mount point: must be below " + root},
      {std::string(tmpl) + "/other", true, true, "invalid mount point: must be below " + root},
  };
  for (const auto& c : cases) {
    auto got = MountPointBelow(c.path, roots, c.create, c.mustExist);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.path;
  }
  EXPECT_FALSE(fs::exists("/etc/cron.d/x"));
  // Following the "alias" link with create set would have made this directory.
  EXPECT_FALSE(fs::exists(root + "/disk/x"));
  auto made = MountPointBelow(root + "/new/usb", roots, true, true);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(fs::is_directory(root + "/new/usb"));
  // mkdirat applies the umask to 0755, so this holds with the usual 022 but not with a stricter
  // one such as 077.
  EXPECT_EQ(fs::status(root + "/new/usb").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // Removes the links themselves and does not descend into /etc.
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace sonarch::network
