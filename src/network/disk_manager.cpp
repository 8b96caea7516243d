/*
 * Runs mounts, unmounts and formats through the system's tools after checking the device and the
 * path itself. Paths go through MountPointBelow, which walks them part by part, and a format also
 * asks BusyReason, which compares device numbers from /proc and sysfs. Changes hold changeMu_
 * while the tools run, whereas listings take only mu. Saved mounts live as settings in the
 * database: MountDiskWithSave writes them, UnmountDisk can clear them, and AutoMountDisks replays
 * the enabled ones through MountDisk.
 */
#include "network/disk_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "database/database.h"
#include "network/checks.h"
#include "network/runner.h"
#include "optimization/timings.h"

namespace sonarch::network {

namespace {

using base::Logf;

std::string safe(const std::string& s) { return base::EscapeForLog(s); }

// A file that can't be opened reads as "", so callers see no lines rather than an error. Reading
// to the end of the stream matters for /proc and sysfs, where the reported file size says nothing
// about the content.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows the whole chain of links, not just one, and gives "" when any part is missing. The
// buffer must hold PATH_MAX bytes, as realpath requires.
std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// Turns "8:17" into the device with major 8 and minor 17. Text without a colon gives 0, which the
// callers here treat as "no device".
dev_t parseDevNumber(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return 0;
  return makedev(std::strtoul(std::string(s.substr(0, colon)).c_str(), nullptr, 10),
                 std::strtoul(std::string(s.substr(colon + 1)).c_str(), nullptr, 10));
}

// For 8:17 this resolves /sys/dev/block/8:17 to the real sysfs directory, where a partition sits
// inside its disk's directory. It is "" for numbers without a block device, such as those of proc
// or tmpfs.
std::string sysBlockDir(dev_t d) {
  return readLink("/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d)));
}

// Gives 0 for a relative or empty path, a failed stat, or anything other than a block device.
dev_t blockDevOf(const std::string& path) {
  struct stat st {};
  if (path.rfind("/", 0) != 0 || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  // st_rdev is the device the node stands for; st_dev would be the file system that holds the
  // node.
  return st.st_rdev;
}

bool hasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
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
  // The device goes in first even when sysfs has no directory for it, so BusyReason can still
  // compare its number.
  out.emplace_back(d, dir);
  if (dir.empty()) return out;
  DIR* dd = ::opendir(dir.c_str());
  if (!dd) return out;
  while (auto* e = ::readdir(dd)) {
    std::string sub = dir + "/" + e->d_name;
    struct stat st {};
    // Only partitions have a "partition" file. The dot names must be skipped: when the device is
    // itself a partition, "." would list it a second time.
    if (e->d_name[0] == '.' || ::stat((sub + "/partition").c_str(), &st) != 0) continue;
    // The file ends in a newline, which has to go before parsing.
    dev_t pd = parseDevNumber(base::Trim(readFile(sub + "/dev"), base::kWhiteSpace));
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
    // The third field is the major:minor pair of the mounted file system. In "25 1 8:2 / / rw -
    // ext4 /dev/sda2 rw" it is 8:2.
    busy.insert(parseDevNumber(f[2]));
    // The number of optional fields before the "-" varies, so the source is found from the
    // separator: two fields after it, /dev/sda2 in the line above. This catches file systems such
    // as btrfs, whose mount number is not that of the block device.
    for (size_t i = 0; i + 2 < f.size(); ++i) {
      if (f[i] == "-") {
        if (dev_t s = blockDevOf(readLink(f[i + 2]))) busy.insert(s);
        break;
      }
    }
  }
  const std::string swaps = readFile("/proc/swaps");
  for (auto line : Lines(swaps)) {
    auto f = Fields(line);
    if (!f.empty()) {
      // The heading line needs no special case: its first word does not resolve to a block device
      // and yields 0. Swap files drop out the same way.
      if (dev_t s = blockDevOf(readLink(f[0]))) busy.insert(s);
    }
  }
  struct stat root {};
  if (::stat("/", &root) == 0) {
    busy.insert(root.st_dev);
    std::string dir = sysBlockDir(root.st_dev);
    struct stat st {};
    // When "/" is on a partition, its parent directory in sysfs is the whole disk, and that number
    // is added too. With "/" on 8:2, the "../dev" file gives 8:0, so the disk counts as busy as
    // well.
    if (!dir.empty() && ::stat((dir + "/partition").c_str(), &st) == 0) {
      if (dev_t disk = parseDevNumber(base::Trim(readFile(dir + "/../dev"), base::kWhiteSpace))) busy.insert(disk);
    }
  }
  // Unparsable numbers were inserted as 0, the value for "no device"; they must not count as busy.
  busy.erase(0);
  return busy;
}

}  // namespace

// Expects a path with links already resolved. Checks the device and then its partitions, stopping
// at the first hit: for a whole disk, one mounted partition is enough. "mounted" also covers swap
// and the root disk, while "held" means something like LVM, RAID or dm-crypt is stacked on top.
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
  // The language makes this first construction thread-safe. As the object outlives static
  // destruction, a thread still working at exit finds its mutexes intact.
  static DiskManager* m = new DiskManager();  // never destroyed
  return *m;
}

namespace {

// Closes a descriptor of the walk below when it goes out of scope.
std::vector<std::string> pathParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

}  // namespace

base::Result<std::string> MountPointBelow(const std::string& mountPoint, const std::vector<std::string>& roots,
                                          bool create, bool mustExist) {
  if (auto e = CheckMountPoint(mountPoint)) return e;
  const std::vector<std::string> parts = pathParts(mountPoint);
  std::string clean;
  for (const auto& p : parts) clean += "/" + p;
  bool below = false;
  for (const auto& root : roots) {
    // The slash after the root is what keeps a mere name prefix out: "/mntx/usb" starts with
    // "/mnt" but has 'x' at index 4. The length test refuses the root itself, as "/mnt" has 4
    // characters and more than 5 are needed.
    if (clean.size() > root.size() + 1 && clean.compare(0, root.size(), root) == 0 && clean[root.size()] == '/') {
      below = true;
    }
  }
  if (!below) {
    std::string names;
    // Joins the names as "/mnt or /media", or "a, b or c" for three.
    for (size_t i = 0; i < roots.size(); ++i) names += (i == 0 ? "" : i + 1 == roots.size() ? " or " : ", ") + roots[i];
    return base::Error("invalid mount point: must be below " + names);
  }
  // Each part is opened relative to the one before without following links: a link planted anywhere on
  // the way (to /etc, say) is refused instead of being mounted over.
  base::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::Errorf("failed to create mount point: {}", base::ErrnoText(errno));
  for (const auto& part : parts) {
    int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means someone else made the entry in the meantime. That is accepted here because
      // the open below still decides whether it is a real directory.
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Errorf("failed to create mount point: {}", base::ErrnoText(errno));
      }
      fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // Kept aside because the fstatat below may overwrite errno.
      const int e = errno;
      if (e == ENOENT && !mustExist) return clean;  // the rest is made at mount time
      struct stat st {};
      // With O_DIRECTORY and O_NOFOLLOW together, Linux may report a link as ENOTDIR instead of
      // ELOOP. The entry itself is looked at so that a link is not reported as "not a directory".
      if (e == ELOOP || (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
        return base::Error("invalid mount point: a symbolic link on the way");
      }
      if (e == ENOTDIR) return base::Error("invalid mount point: not a directory");
      if (e == ENOENT) return base::Error("invalid mount point: no such directory");
      return base::Errorf("failed to create mount point: {}", base::ErrnoText(e));
    }
    // The next part is opened relative to this descriptor, so renaming a directory already passed
    // cannot redirect the walk.
    dir.reset(fd);
  }
  return clean;
}

// Creates nothing, and accepts a mount point that doesn't exist yet, since mountLocked makes it.
base::Error CheckMount(const std::string& device, const std::string& mountPoint) {
  if (auto r = ResolveDevice(device); !r) return r.error();
  auto mp = MountPointBelow(mountPoint, MountRoots(), false, false);
  return mp ? base::NoError() : mp.error();
}

// Unlike CheckMount, this needs the directory to exist already.
base::Error CheckUnmount(const std::string& mountPoint) {
  auto mp = MountPointBelow(mountPoint, MountRoots(), false, true);
  return mp ? base::NoError() : mp.error();
}

// Covers the device and the label only; the file system name and the busy test are left to
// FormatDisk.
base::Error CheckFormat(const std::string& device, const std::string& label) {
  if (auto r = ResolveDevice(device); !r) return r.error();
  return CheckLabel(label);
}

std::vector<DiskInfo> DiskManager::GetDisks() {
  // Deliberately not changeMu_, which a format may hold for minutes.
  std::unique_lock lk(mu);
  if (!commandExists("lsblk")) {
    Logf("lsblk not found, skipping disk detection");
    return {};
  }
  auto r = runTool({"lsblk", "-P", "-o", "NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT,LABEL", "-n"}, Capture::Stdout);
  if (!r) {
    Logf("Error running lsblk: {}", r.error());
    return {};
  }
  std::vector<DiskInfo> disks = ParseLsblkPairs(*r);
  // Looked up once for the whole list. Without df, Free keeps its initial value.
  const bool haveDf = commandExists("df");
  for (auto& d : disks) {
    if (!d.MountPoint.empty() && haveDf) d.Free = getFreeSpace(d.MountPoint);
  }
  return disks;
}

std::string DiskManager::getFreeSpace(const std::string& mountPoint) {
  if (!commandExists("df")) return "unknown";
  // df exits non-zero when any file system failed, and still prints the others.
  auto r = runTool({"df", "-h", mountPoint}, Capture::Stdout);
  return ParseDfAvailable(r ? *r : r.error().output());
}

// The key depends on the device alone, so saving the same device again with another mount point
// writes to the same setting.
base::Error DiskManager::SaveMountConfig(const std::string& device, const std::string& mountPoint, bool enabled) {
  return database::GetDB()->SetSetting(MountConfigKey(device), MountConfigValue({device, mountPoint, enabled}));
}

// Overwrites the entry with an empty value, so pass the same device string that was saved.
base::Error DiskManager::DeleteMountConfig(const std::string& device) {
  return database::GetDB()->SetSetting(MountConfigKey(device), "");
}

base::Result<std::vector<MountConfig>> DiskManager::GetAllMountConfigsFromDB() {
  auto all = database::GetDB()->GetAllSettings();
  if (!all) return all.error();
  std::vector<MountConfig> out;
  for (auto& [k, v] : *all) {
    // Other settings share the table, so mounts are picked out by key prefix. Disabled entries are
    // returned too, and callers must look at Enabled.
    if (k.rfind("disk_mount_", 0) == 0) out.push_back(parseMountConfig(v));
  }
  return out;
}

// The caller must hold changeMu_. Commands get the resolved device and the clean path, while
// messages show what the caller passed.
base::Error DiskManager::mountLocked(const std::string& device, const std::string& mountPoint) {
  auto resolved = ResolveDevice(device);
  if (!resolved) return resolved.error();
  // This first pass creates nothing, so a refused path is turned away before any directory is made
  // or the attempt is logged.
  if (auto e = MountPointBelow(mountPoint, MountRoots(), false, false); !e) return e.error();
  Logf("Mounting {} to {}", device, safe(mountPoint));
  auto target = MountPointBelow(mountPoint, MountRoots(), true, true);
  if (!target) return target.error();
  const std::string& at = *target;
  // The tool exits with 0 when the directory is a mount point, so success here is the refusal.
  // Without it, a second mount would hide the first.
  if (runTool({"mountpoint", "-q", at}, Capture::None)) {
    return base::Errorf("already mounted at {}", mountPoint);
  }
  // "auto" lets mount detect the type. ntfs-3g is named only when it is installed and blkid
  // reports "ntfs"; if blkid fails, "auto" stays.
  std::string type = "auto";
  if (commandExists("ntfs-3g")) {
    auto b = runTool({"blkid", "-o", "value", "-s", "TYPE", *resolved}, Capture::Stdout);
    if (b && base::Trim(*b, base::kWhiteSpace) == "ntfs") type = "ntfs-3g";
  }
  auto m = runTool(sudo({"mount", "-t", type, *resolved, at}), Capture::Combined);
  if (!m) return base::Errorf("mount failed: {}, output: {}", m.error(), m.error().output());
  Logf("Mounted {} to {} successfully", device, safe(mountPoint));
  return {};
}

base::Error DiskManager::MountDisk(const std::string& device, const std::string& mountPoint) {
  // This mutex is not recursive: code that already holds it must call mountLocked instead.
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
  auto target = MountPointBelow(mountPoint, MountRoots(), false, true);
  if (!target) return target.error();
  {
    std::lock_guard lk(changeMu_);
    Logf("Unmounting {}", safe(mountPoint));
    auto r = runTool(sudo({"umount", *target}), Capture::Combined);
    if (!r) return base::Errorf("unmount failed: {}, output: {}", r.error(), r.error().output());
    Logf("Unmounted {} successfully", safe(mountPoint));
  }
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
  // "-F" differs between the tools: for ext4 and ntfs it forces the format, for vfat it takes the
  // FAT size, here 32. The first element must be the program name, as it is looked up below.
  if (filesystem == "ext4") {
    argv = {"mkfs.ext4", "-F", "-L", label, *resolved};
  } else if (filesystem == "ntfs") {
    argv = {"mkfs.ntfs", "-F", "-L", label, *resolved};
  } else if (filesystem == "exfat") {
    argv = {"mkfs.exfat", "-n", label, *resolved};
  } else if (filesystem == "fat32") {
    argv = {"mkfs.vfat", "-F", "32", "-n", label, *resolved};
  } else {
    return base::Errorf("unsupported filesystem: {}", filesystem);
  }
  if (!commandExists(argv[0])) return base::Errorf("format command {} not available", argv[0]);
  // Held from the busy test to the end of mkfs, so no mount through this manager can slip in
  // between.
  std::lock_guard lk(changeMu_);
  // findmnt asks only about the device itself, and mkfs.ntfs -F formats a mounted partition: judge the
  // partitions, swap, holders and the root disk by device number too.
  if (runTool({"findmnt", "-n", *resolved}, Capture::None) || !BusyReason(*resolved).empty()) {
    return base::Error("device is mounted, please unmount first");
  }
  auto r = runTool(sudo(argv), Capture::Combined);
  if (!r) return base::Errorf("format failed: {}, output: {}", r.error(), r.error().output());
  Logf("Formatted {} successfully", device);
  return {};
}

// Fails only when the saved entries can't be read. Missing tools or a disk that won't mount are
// logged, and the loop goes on to the next entry. changeMu_ must not be held here, since MountDisk
// takes it for each disk.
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
    // A stored entry passes the same mount-point rule as a request (MountDisk refuses it otherwise).
    auto at = MountPointBelow(c.MountPoint, MountRoots(), false, false);
    // A refused path skips this test and goes on to MountDisk, which reports the reason.
    if (at && runTool({"mountpoint", "-q", *at}, Capture::None)) {
      Logf("Already mounted: {} at {}", safe(c.Device), safe(c.MountPoint));
      continue;
    }
    struct stat st {};
    // Only a device that is absent, such as an unplugged disk, is skipped quietly. Other stat
    // errors go on to MountDisk.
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
    // Reached only after a mount attempt; skipped entries cause no pause.
    if (auto d = optimization::GetTimings().autoMountPause; d.count() > 0) std::this_thread::sleep_for(d);
  }
  return {};
}

}  // namespace sonarch::network
