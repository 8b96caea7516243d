/*
 * Checks the busy test against the machine's real root device and the refusals of bad input. The
 * chosen inputs are refused before a disk tool would start, so no disk is changed.
 */
#include "network/disk_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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
    // The kernel gives the name without its directory: "DEVNAME=sda2" becomes "/dev/sda2", 8 being
    // the length of the prefix.
    if (line.rfind("DEVNAME=", 0) == 0) return "/dev/" + line.substr(8);
  }
  return "";
}

TEST(BusyReason, TheDeviceOfRootIsBusyByNumber) {
  const std::string root = rootDeviceNode();
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    // Containers and overlay roots have no block device node to test with.
    GTEST_SKIP() << "\"/\" is not on a block device here";
  }
  EXPECT_EQ(BusyReason(root), "mounted");
  EXPECT_EQ(BusyReason("/dev/null"), "not a block device");
}

TEST(DiskChecks, RefusedBeforeAnythingRuns) {
  // /dev/null exists but is a character device, so it passes the name check and fails the type
  // check.
  EXPECT_EQ(CheckMount("/dev/null", "/mnt/x").message(), "invalid device: not a block device");
  EXPECT_EQ(CheckFormat("-F", "").message(), "invalid device");
  EXPECT_EQ(GetDiskManager().FormatDisk("/dev/../etc/passwd", "ext4", "").message(), "invalid device");
  EXPECT_EQ(GetDiskManager().UnmountDisk("mnt/usb", false, "").message(), "invalid mount point");
}

}  // namespace
}  // namespace sonarch::network
