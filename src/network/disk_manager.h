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

// The input checks of a mount and of a format, made before anything runs (the endpoints answer 400).
base::Error CheckMount(const std::string& device, const std::string& mountPoint);
base::Error CheckFormat(const std::string& device, const std::string& label);

// Why a format of this block device must not run ("" when it may): the device is or holds a mounted,
// swap or stacked partition, or is the disk of "/". Judged by device numbers, since "/" may show as
// /dev/root.
std::string BusyReason(const std::string& resolvedDevice);

}  // namespace sonarch::network
