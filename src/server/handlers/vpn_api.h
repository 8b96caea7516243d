#pragma once
// Endpoints of the VPN clients and the VPN manager, each behind the CORS and authentication wrappers.

#include "server/http.h"

namespace sonarch::handlers {

using server::Request;
using server::ResponseWriter;

// /api/openvpn/{settings (GET, POST), status (GET), start (POST), stop (POST)}.
void HandleOpenVPNSettings(ResponseWriter& w, Request& r);
void HandleOpenVPNStatus(ResponseWriter& w, Request& r);
void HandleOpenVPNStart(ResponseWriter& w, Request& r);
void HandleOpenVPNStop(ResponseWriter& w, Request& r);
// /api/wireguard/{settings, status, start, stop}, the same methods.
void HandleWireGuardSettings(ResponseWriter& w, Request& r);
void HandleWireGuardStatus(ResponseWriter& w, Request& r);
void HandleWireGuardStart(ResponseWriter& w, Request& r);
void HandleWireGuardStop(ResponseWriter& w, Request& r);
// /api/vpn/{settings, status, start, stop}, the same methods.
void HandleVPNSettings(ResponseWriter& w, Request& r);
void HandleVPNStatus(ResponseWriter& w, Request& r);
void HandleVPNStart(ResponseWriter& w, Request& r);
void HandleVPNStop(ResponseWriter& w, Request& r);

}  // namespace sonarch::handlers
