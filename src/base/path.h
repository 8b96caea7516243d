#pragma once
// Slash paths: lexical clean-up, containment, and resolving the part of a path that exists.

#include <optional>
#include <string>
#include <string_view>

namespace sonarch::base {

// The shortest lexically equal path: empty and "." elements dropped, ".." taking the element before
// it away (at the root it stays the root; a relative path keeps its leading ".."s). "." when nothing
// is left.
std::string CleanPath(std::string_view p);
// CleanPath of `p` taken as rooted: always begins with "/", never rises above it.
std::string CleanAbsolute(std::string_view p);
// True when `path` is `root` or lies below it, element-wise ("/a/bc" is not below "/a/b"). Every
// absolute path is at or below "/". Both are compared as given: pass clean or real paths.
bool IsAtOrBelow(std::string_view path, std::string_view root);
// realpath(3), or nothing when some part cannot be resolved.
std::optional<std::string> RealPath(const std::string& p);
// The real path of the deepest existing part of the absolute clean path `p`, with the rest appended
// as it is; `p` itself when not even the root resolves.
std::string ResolveExisting(const std::string& p);
// The last element of a slash-separated path (the whole text when it holds no "/").
std::string BaseName(const std::string& path);

}  // namespace sonarch::base
