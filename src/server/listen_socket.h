#pragma once
// The dual-stack listening socket the HTTP listener and the FTP server share.

#include <string>

namespace sonarch::server {

// ":port" on every address: an IPv6 socket that also takes IPv4, or plain IPv4 where IPv6 is missing.
// Returns the descriptor (close-on-exec, blocking) or -1 with *errText set ("listen tcp :PORT: ...").
int openListener(int port, bool ipv4Only, std::string* errText, int* boundPort);

}  // namespace sonarch::server
