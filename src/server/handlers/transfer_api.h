#pragma once
// The archive-transfer endpoints: SMB uploader settings and status, FTP server settings, start and stop.
// Registered behind the CORS and authentication wrappers.

#include "server/http.h"

namespace sonarch::handlers {

// /api/smb/settings (GET, POST), /api/smb/status (GET).
void HandleSMBSettings(server::ResponseWriter& w, server::Request& r);
void HandleSMBStatus(server::ResponseWriter& w, server::Request& r);
// /api/ftp/settings (GET, POST), /api/ftp/start and /api/ftp/stop (POST).
void HandleFTPSettings(server::ResponseWriter& w, server::Request& r);
void HandleFTPStart(server::ResponseWriter& w, server::Request& r);
void HandleFTPStop(server::ResponseWriter& w, server::Request& r);

}  // namespace sonarch::handlers
