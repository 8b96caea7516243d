#pragma once
// Credentials inside URLs never reach the process log: camera addresses carry "user:password@", and
// ffmpeg repeats the address (password included) in its own error lines.

#include <string>
#include <string_view>

namespace sonarch::base {

// Every "scheme://user:password@host..." in `text` with the password written as "********"; the user
// name, an address without a password and everything else stay as they are.
std::string MaskURLCredentials(std::string_view text);

}  // namespace sonarch::base
