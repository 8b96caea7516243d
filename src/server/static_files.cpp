/*
 * Looks up files compiled into the program by exact name, in one table built on first use.
 */
#include "server/static_files.h"

namespace sonarch::server {

namespace embedded {
// Generated at build time from static/ (embed_files.cmake).
extern const EmbeddedFile kFiles[];
extern const size_t kCount;
}  // namespace embedded

std::optional<std::string_view> EmbeddedFiles::read(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

const EmbeddedFiles& BuiltinStaticFiles() {
  // Never freed, so references to it stay usable while the program exits.
  static const auto* files =
      new EmbeddedFiles(std::vector<EmbeddedFile>(embedded::kFiles, embedded::kFiles + embedded::kCount));
  return *files;
}

}  // namespace sonarch::server
