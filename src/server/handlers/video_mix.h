#pragma once
// The video-mix endpoints (every method): start and stop a channel's mix, read its status.

#include "server/http.h"

namespace sonarch::handlers {

// /api/video/mix/start: the start body; /api/video/mix/stop: {"channel_id"}; /api/video/mix/status:
// query "channel".
void HandleStartVideoMix(server::ResponseWriter& w, server::Request& r);
void HandleStopVideoMix(server::ResponseWriter& w, server::Request& r);
void HandleVideoMixStatus(server::ResponseWriter& w, server::Request& r);

}  // namespace sonarch::handlers
