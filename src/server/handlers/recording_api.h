#pragma once
// Endpoints of the recording control API: channels, devices and status; start and stop with the two
// diagnostic endpoints; the recordings archive. Each is a server::Handler registered in the route
// table behind the CORS and authentication wrappers.

#include "server/http.h"

namespace sonarch::handlers {

using server::Request;
using server::ResponseWriter;

// /api/channels (GET list, POST save), /api/channels/<id> (DELETE).
void HandleChannels(ResponseWriter& w, Request& r);
void HandleChannelsDelete(ResponseWriter& w, Request& r);
// /api/config and /api/status (GET, query "channel", default "channel1").
void HandleGetConfig(ResponseWriter& w, Request& r);
void HandleGetStatus(ResponseWriter& w, Request& r);
// /api/devices (GET cached list, POST full rescan), /api/test-device (POST).
void HandleDevices(ResponseWriter& w, Request& r);
void HandleTestDevice(ResponseWriter& w, Request& r);

// /api/start and /api/stop (POST, query "channel").
void HandleStart(ResponseWriter& w, Request& r);
void HandleStop(ResponseWriter& w, Request& r);
// /api/debug/state and /api/debug/force-start (any method).
void HandleDebugState(ResponseWriter& w, Request& r);
void HandleForceStart(ResponseWriter& w, Request& r);

// /api/recordings (GET), /api/delete-recordings (POST), /api/download/ (GET, queries "channel", "file").
void HandleRecordings(ResponseWriter& w, Request& r);
void HandleDeleteRecordings(ResponseWriter& w, Request& r);
void HandleDownload(ResponseWriter& w, Request& r);

// /api/channel-schedule (GET and DELETE with query "channel", POST with the schedule record).
void HandleChannelSchedule(ResponseWriter& w, Request& r);

// Bytes per second of a download.
inline constexpr int64_t kDownloadBytesPerSecond = 10 * 1024 * 1024;

}  // namespace sonarch::handlers
