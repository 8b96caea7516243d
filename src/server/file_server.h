#pragma once
// The recordings directory as files under "/recordings/": regular files with their length, modification
// time, conditional requests and single byte ranges; directories as a listing. Only what lies inside the
// directory by its real path is served (a symbolic link cannot lead out).

#include <string>

#include "server/http.h"

namespace sonarch::server {

Handler RecordingsFileServer(std::string prefix, std::string outputDir);

// "bytes=a-b" against a size: the range, or nullopt; `unsatisfiable` is set for a range that does not
// overlap the file. Multiple ranges are not served (the whole file is sent instead: *ignore).
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
std::optional<ByteRange> parseSingleRange(const std::string& header, int64_t size, bool* unsatisfiable, bool* ignore);

}  // namespace sonarch::server
