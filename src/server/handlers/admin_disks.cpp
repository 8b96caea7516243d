// Disks: listing, mount, unmount, format and the saved mount entries.

#include "base/json.h"
#include "network/checks.h"
#include "network/disk_manager.h"
#include "server/handlers/admin_api.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

using base::Json;

// Turns the two possible errors into one reply. The callers run their operation only when the
// check passed, so at most one of the errors is set; an operation that was skipped leaves `failed`
// empty, which is why `refused` has to be tested first.
void finish(ResponseWriter& w, const base::Error& refused, const base::Error& failed, const char* word) {
  if (refused) {
    server::sendJSONError(w, refused.message(), 400);
  } else if (failed) {
    server::sendJSONError(w, failed.message(), 500);
  } else {
    server::sendJSONResponse(w, 200, Json{{"status", word}});
  }
}

}  // namespace

void HandleGetDisks(ResponseWriter& w, Request&) {
  server::sendJSONResponse(w, 200, ToJsonArray(network::GetDiskManager().GetDisks()));
}

void HandleMountDisk(ResponseWriter& w, Request& r) {
  auto b = DecodeAdminBody(r.body, {"device", "mount_point"}, {"save_config"});
  if (!b) return server::sendJSONError(w, "Invalid request body", 400);
  // These references point into the decoded body, so `b` must outlive their last use.
  const std::string& device = (*b)["device"];
  const std::string& mp = (*b)["mount_point"];
  if (device.empty() || mp.empty()) return server::sendJSONError(w, "Device and mount point required", 400);
  base::Error refused = network::CheckMount(device, mp);
  base::Error failed;
  if (!refused) {
    // Lifted before the slow work starts, because the reply is written only after it ends. A
    // refused request never gets here and keeps its deadline.
    w.liftWriteDeadline();
    auto& m = network::GetDiskManager();
    failed = b->flag["save_config"] ? m.MountDiskWithSave(device, mp, true) : m.MountDisk(device, mp);
  }
  finish(w, refused, failed, "mounted");
}

void HandleUnmountDisk(ResponseWriter& w, Request& r) {
  auto b = DecodeAdminBody(r.body, {"mount_point", "device"}, {"remove_config"});
  if (!b) return server::sendJSONError(w, "Invalid request body", 400);
  const std::string& mp = (*b)["mount_point"];
  if (mp.empty()) return server::sendJSONError(w, "Mount point required", 400);
  base::Error refused = network::CheckUnmount(mp);
  base::Error failed;
  if (!refused) {
    w.liftWriteDeadline();
    failed = network::GetDiskManager().UnmountDisk(mp, b->flag["remove_config"], (*b)["device"]);
  }
  finish(w, refused, failed, "unmounted");
}

void HandleFormatDisk(ResponseWriter& w, Request& r) {
  auto b = DecodeAdminBody(r.body, {"device", "filesystem", "label"});
  if (!b) return server::sendJSONError(w, "Invalid request body", 400);
  const std::string& device = (*b)["device"];
  if (device.empty()) return server::sendJSONError(w, "Device required", 400);
  // A missing, null or empty filesystem means ext4. The default is chosen here, so FormatDisk is
  // never handed an empty name.
  std::string fs = (*b)["filesystem"].empty() ? "ext4" : (*b)["filesystem"];
  base::Error refused = network::CheckFormat(device, (*b)["label"]);
  base::Error failed;
  if (!refused) {
    w.liftWriteDeadline();
    failed = network::GetDiskManager().FormatDisk(device, fs, (*b)["label"]);
  }
  finish(w, refused, failed, "formatted");
}

void HandleGetMountConfigs(ResponseWriter& w, Request&) {
  auto list = network::GetDiskManager().GetAllMountConfigsFromDB();
  // A failed read is answered 500, which keeps it distinct from having no saved entries, answered
  // 200 with an empty array.
  if (!list) return server::sendJSONError(w, list.error().message(), 500);
  server::sendJSONResponse(w, 200, ToJsonArray(*list));
}

void HandleAutoMount(ResponseWriter& w, Request& r) {
  // requireMethod comes before the mounting, so a request with another method changes nothing.
  if (!server::requireMethod(w, r, {"POST"})) return;
  w.liftWriteDeadline();
  // There is no input to check, so the refusal is empty and the reply can only be 200 or 500.
  finish(w, {}, network::GetDiskManager().AutoMountDisks(), "auto_mount_completed");
}

}  // namespace sonarch::handlers
