/*
 * Lists, mounts, unmounts and formats block devices by running system tools, and keeps the mounts
 * to restore as settings in the database. Device and mount point are checked before a tool changes
 * anything, and mount, unmount and format then take turns on one mutex. A format must also pass a
 * test that compares kernel device numbers from /proc and /sys, which sees through links and
 * alternative names. Auto-mount replays the saved entries through the ordinary mount path.
 */
#include "network/disk_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "database/database.h"
#include "network/checks.h"
#include "network/runner.h"
#include "optimization/timings.h"

namespace sonarch::network {

namespace {

using base::Logf;

std::string safe(const std::string& s) { return base::EscapeForLog(s); }

// A file that cannot be opened reads as "", the same as an empty one, so callers simply find
// nothing to parse.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows the whole chain of links through realpath. The "" of a failed look-up is then refused by
// blockDevOf, which wants a leading slash.
std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// Reads sysfs and mountinfo numbers, "8:17" giving major 8 and minor 17. Zero stands for "no
// device" throughout these helpers.
dev_t parseDevNumber(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return 0;
  return makedev(std::strtoul(std::string(s.substr(0, colon)).c_str(), nullptr, 10),
                 std::strtoul(std::string(s.substr(colon + 1)).c_str(), nullptr, 10));
}

// The resolved directory of a partition lies inside that of its disk, which the callers use to
// walk up and down. Empty when the number has no block device in sysfs.
std::string sysBlockDir(dev_t d) {
  return readLink("/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d)));
}

dev_t blockDevOf(const std::string& path) {
  struct stat st {};
  if (path.rfind("/", 0) != 0 || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  // st_rdev is the device the node stands for; st_dev would be the filesystem that holds the node.
  return st.st_rdev;
}

bool hasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A missing directory counts as having no entries.
  if (!d) return false;
  bool any = false;
  while (auto* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") any = true;
  }
  ::closedir(d);
  return any;
}

// The device itself and its partitions (sub-directories of the disk's sysfs entry with a "dev" file).
std::vector<std::pair<dev_t, std::string>> selfAndPartitions(dev_t d) {
  std::vector<std::pair<dev_t, std::string>> out;
  std::string dir = sysBlockDir(d);
  // Added even without a sysfs directory, so that the caller can still compare the device's own
  // number.
  out.emplace_back(d, dir);
  if (dir.empty()) return out;
  DIR* dd = ::opendir(dir.c_str());
  if (!dd) return out;
  while (auto* e = ::readdir(dd)) {
    std::string sub = dir + "/" + e->d_name;
    struct stat st {};
    // Only partition directories contain a "partition" file, which skips siblings such as
    // "holders" and "queue". For a device that is itself a partition the list stays at one entry.
    if (e->d_name[0] == '.' || ::stat((sub + "/partition").c_str(), &st) != 0) continue;
    dev_t pd = parseDevNumber(TrimSpace(readFile(sub + "/dev")));
    if (pd) out.emplace_back(pd, sub);
  }
  ::closedir(dd);
  return out;
}

// Device numbers that are in use: mounted (by number or by source), swap, and the disk under "/".
std::set<dev_t> busyDevices() {
  std::set<dev_t> busy;
  const std::string mountinfo = readFile("/proc/self/mountinfo");
  for (auto line : Lines(mountinfo)) {
    auto f = Fields(line);
    if (f.size() < 3) continue;
    busy.insert(parseDevNumber(f[2]));
    // The number of optional fields before "-" varies, so the separator is searched for; the
    // filesystem type and the source follow it. In "36 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1
    // rw" the dash is f[7] and the source f[9]. The source matters because filesystems such as
    // btrfs show an anonymous number in f[2].
    for (size_t i = 0; i + 2 < f.size(); ++i) {
      if (f[i] == "-") {
        if (dev_t s = blockDevOf(readLink(f[i + 2]))) busy.insert(s);
        break;
      }
    }
  }
  const std::string swaps = readFile("/proc/swaps");
  // The heading line and swap files are dropped by blockDevOf, since they do not name a block
  // device.
  for (auto line : Lines(swaps)) {
    auto f = Fields(line);
    if (!f.empty()) {
      if (dev_t s = blockDevOf(readLink(f[0]))) busy.insert(s);
    }
  }
  struct stat root {};
  if (::stat("/", &root) == 0) {
    busy.insert(root.st_dev);
    std::string dir = sysBlockDir(root.st_dev);
    struct stat st {};
    // When "/" is on a partition, the parent directory belongs to the whole disk: for root on 8:2,
    // "../dev" may read 8:0, and the disk is then busy too. A sibling partition is not added by
    // this.
    if (!dir.empty() && ::stat((dir + "/partition").c_str(), &st) == 0) {
      if (dev_t disk = parseDevNumber(TrimSpace(readFile(dir + "/../dev")))) busy.insert(disk);
    }
  }
  // Failed parses leave a zero in the set; it must go, because zero means "no device" and not a
  // device in use.
  busy.erase(0);
  return busy;
}

}  // namespace

// Gathers the busy set afresh on each call, then tests the device and its partitions in turn; the
// first hit decides the reason. "held" means that sysfs lists another device, such as a
// device-mapper or RAID volume, built on top of it.
std::string BusyReason(const std::string& resolvedDevice) {
  dev_t d = blockDevOf(resolvedDevice);
  if (!d) return "not a block device";
  std::set<dev_t> busy = busyDevices();
  for (auto& [dev, dir] : selfAndPartitions(d)) {
    if (busy.count(dev)) return "mounted";
    if (!dir.empty() && hasEntries(dir + "/holders")) return "held";
  }
  return "";
}

DiskManager& GetDiskManager() {
  static DiskManager* m = new DiskManager();  // never destroyed
  return *m;
}

base::Error CheckMount(const std::string& device, const std::string& mountPoint) {
  if (auto r = ResolveDevice(device); !r) return r.error();
  return CheckMountPoint(mountPoint);
}

base::Error CheckFormat(const std::string& device, const std::string& label) {
  if (auto r = ResolveDevice(device); !r) return r.error();
  return CheckLabel(label);
}

// Problems with the tool give an empty list and a log line, not an error, so callers cannot tell
// them from a machine without disks.
std::vector<DiskInfo> DiskManager::GetDisks() {
  std::unique_lock lk(mu);
  if (!commandExists("lsblk")) {
    Logf("lsblk not found, skipping disk detection");
    return {};
  }
  // -P prints KEY="value" pairs, which keeps empty columns and labels with spaces unambiguous.
  ToolRun r = runTool({"lsblk", "-P", "-o", "NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT,LABEL", "-n"}, Capture::Stdout);
  if (r.err) {
    Logf("Error running lsblk: {}", r.err);
    return {};
  }
  std::vector<DiskInfo> disks = ParseLsblkPairs(r.output);
  const bool haveDf = commandExists("df");
  for (auto& d : disks) {
    // Free space belongs to a mounted filesystem, so unmounted devices keep the field's default.
    if (!d.MountPoint.empty() && haveDf) d.Free = getFreeSpace(d.MountPoint);
  }
  return disks;
}

std::string DiskManager::getFreeSpace(const std::string& mountPoint) {
  if (!commandExists("df")) return "unknown";
  ToolRun r = runTool({"df", "-h", mountPoint}, Capture::Stdout);
  return ParseDfAvailable(r.output);
}

base::Error DiskManager::SaveMountConfig(const std::string& device, const std::string& mountPoint, bool enabled) {
  return database::GetDB()->SetSetting(MountConfigKey(device), MountConfigValue({device, mountPoint, enabled}));
}

base::Error DiskManager::DeleteMountConfig(const std::string& device) {
  // Clears the entry by storing an empty value under its key.
  return database::GetDB()->SetSetting(MountConfigKey(device), "");
}

base::Result<std::vector<MountConfig>> DiskManager::GetAllMountConfigsFromDB() {
  auto all = database::GetDB()->GetAllSettings();
  if (!all) return all.error();
  std::vector<MountConfig> out;
  for (auto& [k, v] : *all) {
    // A starts-with test. The prefix has to agree with what MountConfigKey produces, or saved
    // mounts are not found.
    if (k.rfind("disk_mount_", 0) == 0) out.push_back(parseMountConfig(v));
  }
  return out;
}

// The caller must hold changeMu_, so that the "already mounted" test and the mount are not
// interleaved with another change made through this manager.
base::Error DiskManager::mountLocked(const std::string& device, const std::string& mountPoint) {
  auto resolved = ResolveDevice(device);
  if (!resolved) return resolved.error();
  if (auto e = CheckMountPoint(mountPoint)) return e;
  Logf("Mounting {} to {}", device, safe(mountPoint));
  if (auto e = base::MkdirAll(mountPoint, 0755)) return base::Errorf("failed to create mount point: {}", e);
  // The tool exits with 0 when something is mounted there, so the absence of an error is the
  // refusal.
  if (!runTool({"mountpoint", "-q", mountPoint}, Capture::None).err) {
    return base::Errorf("already mounted at {}", mountPoint);
  }
  // "auto" leaves detection to mount; the type is named only when the ntfs-3g driver is installed
  // and blkid reports ntfs. A failed blkid keeps "auto".
  std::string type = "auto";
  if (commandExists("ntfs-3g")) {
    ToolRun b = runTool({"blkid", "-o", "value", "-s", "TYPE", *resolved}, Capture::Stdout);
    if (!b.err && TrimSpace(b.output) == "ntfs") type = "ntfs-3g";
  }
  ToolRun m = runTool(sudo({"mount", "-t", type, *resolved, mountPoint}), Capture::Combined);
  if (m.err) return base::Errorf("mount failed: {}, output: {}", m.err, m.output);
  Logf("Mounted {} to {} successfully", device, safe(mountPoint));
  return {};
}

base::Error DiskManager::MountDisk(const std::string& device, const std::string& mountPoint) {
  std::lock_guard lk(changeMu_);
  return mountLocked(device, mountPoint);
}

base::Error DiskManager::MountDiskWithSave(const std::string& device, const std::string& mountPoint, bool save) {
  if (auto e = MountDisk(device, mountPoint)) return e;
  if (save) {
    // The disk is mounted by now, so a failed save is only logged and the call still succeeds.
    if (auto e = SaveMountConfig(device, mountPoint, true)) Logf("Warning: failed to save mount config: {}", e);
  }
  return {};
}

base::Error DiskManager::UnmountDisk(const std::string& mountPoint, bool removeConfig, const std::string& device) {
  if (auto e = CheckMountPoint(mountPoint)) return e;
  {
    // The inner block releases the lock before the database is touched.
    std::lock_guard lk(changeMu_);
    Logf("Unmounting {}", safe(mountPoint));
    ToolRun r = runTool(sudo({"umount", mountPoint}), Capture::Combined);
    if (r.err) return base::Errorf("unmount failed: {}, output: {}", r.err, r.output);
    Logf("Unmounted {} successfully", safe(mountPoint));
  }
  // Saved entries are keyed by device, not by mount point, so without a device name the entry
  // stays.
  if (removeConfig && !device.empty()) {
    if (auto e = DeleteMountConfig(device)) Logf("Warning: failed to delete mount config: {}", e);
  }
  return {};
}

base::Error DiskManager::FormatDisk(const std::string& device, const std::string& filesystem,
                                    const std::string& label) {
  auto resolved = ResolveDevice(device);
  if (!resolved) return resolved.error();
  if (auto e = CheckLabel(label)) return e;
  Logf("Formatting {} with {}, label: {}", device, safe(filesystem), safe(label));
  std::vector<std::string> argv;
  if (filesystem == "ext4") {
    argv = {"mkfs.ext4", "-F", "-L", label, *resolved};
  } else if (filesystem == "ntfs") {
    argv = {"mkfs.ntfs", "-F", "-L", label, *resolved};
  } else if (filesystem == "exfat") {
    argv = {"mkfs.exfat", "-n", label, *resolved};
  } else if (filesystem == "fat32") {
    // Here -F selects the FAT size, whereas for ext4 and ntfs above it means force.
    argv = {"mkfs.vfat", "-F", "32", "-n", label, *resolved};
  } else {
    return base::Errorf("unsupported filesystem: {}", filesystem);
  }
  if (!commandExists(argv[0])) return base::Errorf("format command {} not available", argv[0]);
  // Held from the busy test until mkfs ends, so that no mount through this manager can slip in
  // between.
  std::lock_guard lk(changeMu_);
  // findmnt asks only about the device itself, and mkfs.ntfs -F formats a mounted partition: judge the
  // partitions, swap, holders and the root disk by device number too.
  if (!runTool({"findmnt", "-n", *resolved}, Capture::None).err || !BusyReason(*resolved).empty()) {
    // The particular reason is not passed on: "held" ends in this same message.
    return base::Error("device is mounted, please unmount first");
  }
  ToolRun r = runTool(sudo(argv), Capture::Combined);
  if (r.err) return base::Errorf("format failed: {}, output: {}", r.err, r.output);
  Logf("Formatted {} successfully", device);
  return {};
}

// One disk's failure is logged and the loop goes on; only unreadable settings make the call fail.
base::Error DiskManager::AutoMountDisks() {
  Logf("Auto-mounting disks from saved configs...");
  if (!commandExists("mountpoint") || !commandExists("mount")) {
    Logf("Mount commands not available, skipping auto-mount");
    return {};
  }
  auto configs = GetAllMountConfigsFromDB();
  if (!configs) {
    Logf("Error getting mount configs: {}", configs.error());
    return configs.error();
  }
  for (const auto& c : *configs) {
    if (!c.Enabled) continue;
    // A mount point that fails the check skips this test and is refused, and logged, by MountDisk
    // below.
    if (CheckMountPoint(c.MountPoint).ok() && !runTool({"mountpoint", "-q", c.MountPoint}, Capture::None).err) {
      Logf("Already mounted: {} at {}", safe(c.Device), safe(c.MountPoint));
      continue;
    }
    struct stat st {};
    // Only a missing node is skipped quietly; other stat failures go on to MountDisk, which
    // reports them.
    if (::stat(c.Device.c_str(), &st) != 0 && errno == ENOENT) {
      Logf("Device {} not found, skipping", safe(c.Device));
      continue;
    }
    Logf("Auto-mounting {} to {}", safe(c.Device), safe(c.MountPoint));
    if (auto e = MountDisk(c.Device, c.MountPoint)) {
      Logf("Failed to auto-mount {}: {}", safe(c.Device), e);
    } else {
      Logf("Successfully auto-mounted {} to {}", safe(c.Device), safe(c.MountPoint));
    }
    // Follows each attempt, failed ones included, but not skipped entries. The lock is free
    // meanwhile, as MountDisk takes it per disk.
    if (auto d = optimization::GetTimings().autoMountPause; d.count() > 0) std::this_thread::sleep_for(d);
  }
  return {};
}

}  // namespace sonarch::network
