#pragma once
// Where paths from requests may lead: the directory browser's roots and the rules for the recordings
// directory (which becomes the root of downloads, deletes and the FTP server, so it must never be the
// system's or the appliance's own files). Checks run on the real path: symbolic links are resolved
// first, so a link planted under an allowed root cannot lead out of it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"

namespace sonarch::handlers {

using base::CleanAbsolute;
using base::IsAtOrBelow;
using base::ResolveExisting;

// `p` made absolute against the working directory and cleaned; nullopt when the working directory
// cannot be read.
std::optional<std::string> AbsoluteClean(std::string_view p);

// The browser's roots: "/" itself, or at or below one of the allowed roots.
bool IsBrowseAllowed(std::string_view cleanPath);

// Whether `resolved` (ResolveExisting of an absolute clean path) may become the recordings directory
// (and so the FTP root), with `workdir` the real working directory. Refused: "/", the system trees, the
// working directory and its parents, its "data" folder and below; "/home", "/tmp", "/var/tmp" and every
// home directory themselves (folders below them are fine); any directory at or above, or below, a place
// where the appliance keeps secrets or configuration (/etc/openvpn, /etc/wireguard, data/openvpn).
// Anything else inside the working directory is allowed. `homes` are the home directories of the
// accounts; the overload without it reads them from /etc/passwd.
bool IsRecordingsDirAllowed(const std::string& resolved, const std::string& workdir,
                            const std::vector<std::string>& homes);
bool IsRecordingsDirAllowed(const std::string& resolved, const std::string& workdir);
// The real form of a requested recordings directory or FTP root (relative to the working directory,
// links resolved as far as the path exists) when the policy above allows it; nothing otherwise.
std::optional<std::string> AllowedRecordingsDir(const std::string& requested);
// The home-directory field of every entry of a passwd file (missing file: none).
std::vector<std::string> PasswdHomes(const std::string& passwdPath = "/etc/passwd");

// Creates the directory `resolved` and its missing parents (mode `mode`), walking from "/" without
// following any symbolic link: a link that appears on the way after the path was checked fails the
// creation instead of leading it elsewhere. Errors read like base::MkdirAll's ("mkdir <path>: ...").
base::Error MkdirAllNoFollow(const std::string& resolved, mode_t mode = 0755);

}  // namespace sonarch::handlers
