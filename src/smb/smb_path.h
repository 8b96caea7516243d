#pragma once
// Pure helpers that turn the uploader's configuration into addresses, share paths and smb:// URLs.
// They never see credentials: those reach libsmbclient only through its authentication callback.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonarch::smb {

// The dial address of a server: an IPv6 literal (a ":" and no "[") goes in brackets.
std::string formatAddress(const std::string& server, int port);

// Slash-separated join that also cleans the result: empty parts ignored, duplicate separators
// dropped, "." and ".." resolved, no trailing separator. All parts empty gives "".
std::string pathJoin(const std::vector<std::string_view>& parts);

// True when any segment of `value`, split at "/" and at backslashes, is "..".
bool hasParentSegment(std::string_view value);

// The directory on the share for a channel folder: the folder itself when the base path is empty,
// otherwise the cleaned join of both; backslashes become "/" and one leading "/" is dropped.
// A ".." segment in either part is refused: uploads never leave the base path.
base::Result<std::string> remoteDirectory(const std::string& basePath, const std::string& folder);

// The directory levels to make sure of, outermost first ("a", "a/b", ...).
std::vector<std::string> directoryLevels(const std::string& remoteDir);

// The file's path on the share (same join and clean-up as the directory). A ".." segment in the
// file name is refused.
base::Result<std::string> remoteFilePath(const std::string& remoteDir, const std::string& filename);

// Percent-encodes one URL path segment (everything but the unreserved characters).
std::string percentEncode(std::string_view segment);

// The host part of an smb:// URL: a host name or IPv4 address as it is; an IPv6 literal (with or
// without brackets, with an optional zone) in the ipv6-literal.net form libsmbclient understands.
// Anything that could change the URL's structure is refused.
base::Result<std::string> urlHost(const std::string& server);

// "smb://host/share/seg/seg": share and every path segment percent-encoded. Never carries a user
// name or password.
base::Result<std::string> shareURL(const std::string& server, const std::string& share, const std::string& path);

// The server text without the brackets of an IPv6 literal, for name resolution.
std::string dialHost(const std::string& server);

}  // namespace sonarch::smb
