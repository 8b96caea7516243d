#pragma once
// Forms of the request values that end up as arguments of capture programs or as paths on the SMB
// share. ALSA interprets some device names itself (file:"|cmd" runs a shell, file:/path truncates a
// file), so only plain names and the names a device scan found are accepted.

#include <string>
#include <string_view>
#include <vector>

namespace sonarch::handlers {

// A channel id: one plain directory name (no "/", "\\", "..", not "."), at most 255 bytes, no control
// character and no double quotation mark (downloads and deletes refuse names holding one, so such a
// channel's files could never be fetched or removed).
bool IsValidChannelID(std::string_view id);
// In `scanned`, or letters, digits and "_ . , : = -", not beginning with "-", and when it has a ":"
// the text before it is a known PCM (hw, plughw, sysdefault, default, front, dsnoop, dmix, usbstream,
// pulse). Empty is refused (callers decide whether a channel may have no device).
bool IsValidAudioDevice(std::string_view name, const std::vector<std::string>& scanned);
// /dev/video<digits>, or one entry under /dev/v4l/by-id/ or /dev/v4l/by-path/.
bool IsValidVideoDevice(std::string_view path);
// <digits>x<digits>.
bool IsValidResolution(std::string_view res);
// No ".." segment, no backslash, no control character (it becomes a path on the share).
bool IsValidSMBFolder(std::string_view folder);

}  // namespace sonarch::handlers
