#pragma once
// Block devices: listing, mount and unmount (with saved mount entries), format. Everything is done by
// the system's disk tools; the manager keeps no device state.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "network/parse.h"

namespace sonarch::network {

class DiskManager {
 public:
  std::vector<DiskInfo> GetDisks();
  std::string getFreeSpace(const std::string& mountPoint);
  base::Error SaveMountConfig(const std::string& device, const std::string& mountPoint, bool enabled);
  base::Result<std::vector<MountConfig>> GetAllMountConfigsFromDB();
  base::Error DeleteMountConfig(const std::string& device);
  base::Error AutoMountDisks();
  base::Error MountDisk(const std::string& device, const std::string& mountPoint);
  base::Error MountDiskWithSave(const std::string& device, const std::string& mountPoint, bool save);
  base::Error UnmountDisk(const std::string& mountPoint, bool removeConfig, const std::string& device);
  base::Error FormatDisk(const std::string& device, const std::string& filesystem, const std::string& label);

 private:
  base::Error mountLocked(const std::string& device, const std::string& mountPoint);

  std::shared_mutex mu;  // listings
  // Mount, unmount, format and auto-mount, one at a time; listings never wait for a format.
  std::mutex changeMu_;
};

DiskManager& GetDiskManager();

// The input checks of a mount, an unmount and a format, made before anything runs (the endpoints
// answer 400). Mount points lie strictly below /mnt or /media, and no part of the way is a symbolic link.
base::Error CheckMount(const std::string& device, const std::string& mountPoint);
base::Error CheckUnmount(const std::string& mountPoint);
base::Error CheckFormat(const std::string& device, const std::string& label);

// Why a format of this block device must not run ("" when it may): the device is or holds a mounted,
// swap or stacked partition, or is the disk of "/". Judged by device numbers, since "/" may show as
// /dev/root.
std::string BusyReason(const std::string& resolvedDevice);

// The mount roots.
inline const std::vector<std::string>& MountRoots() {
  static const std::vector<std::string> roots{"/mnt", "/media"};
  return roots;
}

// A mount point in its clean form ("/mnt//usb/" is "/mnt/usb") when it lies strictly below one of
// `roots` and every part of it that exists is a directory, not a link (walked with O_NOFOLLOW, so what
// is checked is the real path). `create` makes the missing parts (mode 755); otherwise they must exist
// when `mustExist`. The refusals name the mount point ("invalid mount point: ...").
base::Result<std::string> MountPointBelow(const std::string& mountPoint, const std::vector<std::string>& roots,
                                          bool create, bool mustExist);

}  // namespace sonarch::network
