// The rows of the recording control API in the route table, every one behind the CORS and the
// authentication wrappers. Each handler checks its own methods (the debug endpoints take every method).

#include "server/handlers/routes.h"

#include "server/handlers/admin_api.h"
#include "server/handlers/live.h"
#include "server/handlers/recording_api.h"
#include "server/handlers/storage_api.h"
#include "server/handlers/transfer_api.h"
#include "server/handlers/video_mix.h"
#include "server/handlers/vpn_api.h"

namespace sonarch::handlers {

void RegisterRoutes(server::Server& srv) {
  using server::Reply;
  using server::Wrap;
  // A row holds the path, the wrapper, the handler and, for some, the kind of reply. A handler
  // whose reply can outlast the write deadline needs Reply::Long as the last argument; rows
  // without it leave the choice to HandleFunc.
  srv.HandleFunc("/api/status", Wrap::CORSAuth, HandleGetStatus);
  srv.HandleFunc("/api/config", Wrap::CORSAuth, HandleGetConfig);
  srv.HandleFunc("/api/channels", Wrap::CORSAuth, HandleChannels);
  // Separate from the row above because here the channel id is part of the path, as in
  // /api/channels/channel1. Listing and saving use the path without the slash and have their own
  // handler.
  srv.HandleFunc("/api/channels/", Wrap::CORSAuth, HandleChannelsDelete);
  srv.HandleFunc("/api/devices", Wrap::CORSAuth, HandleDevices);
  srv.HandleFunc("/api/recordings", Wrap::CORSAuth, HandleRecordings);
  srv.HandleFunc("/api/delete-recordings", Wrap::CORSAuth, HandleDeleteRecordings);
  srv.HandleFunc("/api/start", Wrap::CORSAuth, HandleStart);
  srv.HandleFunc("/api/stop", Wrap::CORSAuth, HandleStop);
  srv.HandleFunc("/api/test-device", Wrap::CORSAuth, HandleTestDevice);
  // Downloads are paced at kDownloadBytesPerSecond, 10 MiB a second, so a file of 1 GiB takes
  // about 102 seconds. With a write deadline a large recording could be cut off midway.
  srv.HandleFunc("/api/download/", Wrap::CORSAuth, HandleDownload, Reply::Long);
  // One row serves reading, saving and deleting, as the handler branches on the method. GET and
  // DELETE name the channel in the query, POST in the body.
  srv.HandleFunc("/api/channel-schedule", Wrap::CORSAuth, HandleChannelSchedule);
  srv.HandleFunc("/api/debug/state", Wrap::CORSAuth, HandleDebugState);
  srv.HandleFunc("/api/debug/force-start", Wrap::CORSAuth, HandleForceStart);
  // Live views: long replies (no write deadline).
  srv.HandleFunc("/api/live-stream", Wrap::CORSAuth, HandleLiveStream, Reply::Long);
  srv.HandleFunc("/api/video-stream", Wrap::CORSAuth, HandleVideoStream, Reply::Long);
  // The video mix (every method).
  srv.HandleFunc("/api/video/mix/start", Wrap::CORSAuth, HandleStartVideoMix);
  srv.HandleFunc("/api/video/mix/stop", Wrap::CORSAuth, HandleStopVideoMix);
  srv.HandleFunc("/api/video/mix/status", Wrap::CORSAuth, HandleVideoMixStatus);

  // VPN.
  srv.HandleFunc("/api/openvpn/settings", Wrap::CORSAuth, HandleOpenVPNSettings);
  srv.HandleFunc("/api/openvpn/status", Wrap::CORSAuth, HandleOpenVPNStatus);
  srv.HandleFunc("/api/openvpn/start", Wrap::CORSAuth, HandleOpenVPNStart);
  srv.HandleFunc("/api/openvpn/stop", Wrap::CORSAuth, HandleOpenVPNStop);
  srv.HandleFunc("/api/wireguard/settings", Wrap::CORSAuth, HandleWireGuardSettings);
  srv.HandleFunc("/api/wireguard/status", Wrap::CORSAuth, HandleWireGuardStatus);
  srv.HandleFunc("/api/wireguard/start", Wrap::CORSAuth, HandleWireGuardStart);
  srv.HandleFunc("/api/wireguard/stop", Wrap::CORSAuth, HandleWireGuardStop);
  // A third group with the same four endings as the OpenVPN and WireGuard rows, but with handlers
  // of its own. A change to one group's rows leaves the other two as they are.
  srv.HandleFunc("/api/vpn/settings", Wrap::CORSAuth, HandleVPNSettings);
  srv.HandleFunc("/api/vpn/status", Wrap::CORSAuth, HandleVPNStatus);
  srv.HandleFunc("/api/vpn/start", Wrap::CORSAuth, HandleVPNStart);
  srv.HandleFunc("/api/vpn/stop", Wrap::CORSAuth, HandleVPNStop);
  // Recordings directory, event log, directory browser.
  srv.HandleFunc("/api/storage/settings", Wrap::CORSAuth, HandleStorageSettings);
  srv.HandleFunc("/api/logs", Wrap::CORSAuth, HandleGetLogs);
  srv.HandleFunc("/api/logs/clear", Wrap::CORSAuth, HandleClearLogs);
  // The browser's roots and the rules for the recordings directory are separate policies. /var/log
  // may be browsed, for example, but is refused as a recordings directory unless it lies inside
  // the working directory.
  srv.HandleFunc("/api/browse", Wrap::CORSAuth, HandleBrowseDirectory);

  // Archive transfer.
  srv.HandleFunc("/api/smb/settings", Wrap::CORSAuth, HandleSMBSettings);
  // SMB has a status row but none to start or stop it, while FTP has start and stop but no status
  // row. A client cannot treat the two groups alike.
  srv.HandleFunc("/api/smb/status", Wrap::CORSAuth, HandleSMBStatus);
  // This is not the only way the FTP root changes: a successful POST to /api/storage/settings also
  // moves it for the running process.
  srv.HandleFunc("/api/ftp/settings", Wrap::CORSAuth, HandleFTPSettings);
  srv.HandleFunc("/api/ftp/start", Wrap::CORSAuth, HandleFTPStart);
  srv.HandleFunc("/api/ftp/stop", Wrap::CORSAuth, HandleFTPStop);

  // System administration: clock, network and Wi-Fi, disks.
  srv.HandleFunc("/api/time/settings", Wrap::CORSAuth, HandleTimeSettings);
  srv.HandleFunc("/api/time/sync", Wrap::CORSAuth, HandleTimeSync);
  srv.HandleFunc("/api/network/interfaces", Wrap::CORSAuth, HandleNetworkInterfaces);
  srv.HandleFunc("/api/network/interface/control", Wrap::CORSAuth, HandleInterfaceControl);
  srv.HandleFunc("/api/network/wifi/scan", Wrap::CORSAuth, HandleWiFiScan);
  srv.HandleFunc("/api/network/wifi/connect", Wrap::CORSAuth, HandleWiFiConnect);
  srv.HandleFunc("/api/network/wifi/disconnect", Wrap::CORSAuth, HandleWiFiDisconnect);
  srv.HandleFunc("/api/network/wifi/status", Wrap::CORSAuth, HandleWiFiStatus);
  srv.HandleFunc("/api/network/ip/config", Wrap::CORSAuth, HandleIPConfig);
  srv.HandleFunc("/api/network/ip/dhcp", Wrap::CORSAuth, HandleSetDHCP);
  srv.HandleFunc("/api/network/ip/static", Wrap::CORSAuth, HandleSetStaticIP);
  srv.HandleFunc("/api/network/ip/renew", Wrap::CORSAuth, HandleRenewDHCP);
  // The list is at the plural /api/disks, while the rows below sit under /api/disk/, so the two
  // have no common path ending in a slash.
  srv.HandleFunc("/api/disks", Wrap::CORSAuth, HandleGetDisks);
  srv.HandleFunc("/api/disk/mount", Wrap::CORSAuth, HandleMountDisk);
  srv.HandleFunc("/api/disk/unmount", Wrap::CORSAuth, HandleUnmountDisk);
  srv.HandleFunc("/api/disk/format", Wrap::CORSAuth, HandleFormatDisk);
  srv.HandleFunc("/api/disk/mount-configs", Wrap::CORSAuth, HandleGetMountConfigs);
  srv.HandleFunc("/api/disk/auto-mount", Wrap::CORSAuth, HandleAutoMount);
}

}  // namespace sonarch::handlers
