#pragma once
// The pieces of the recordings archive that need no server: media durations, the listing walk and
// its order, the rule for path components taken from requests, and the Range header reader.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace sonarch::handlers {

// Whole seconds of a WAV file by its header (or its chunk list when the header has no data size);
// 0 when it cannot tell. A negative data size gives a value below 1.
int64_t GetWavDuration(const std::string& path);
// The same over an open descriptor (read with pread; the offset is not moved).
int64_t wavDurationFromFd(int fd);
// Whole seconds that ffprobe reports, 0 when it fails, times out (ffprobeTimeout) or prints no number.
int64_t GetVideoDuration(const std::string& path);
// ffprobe's printed duration as whole seconds, truncated toward zero; 0 when it is not a number.
int64_t parseProbeSeconds(std::string_view text);

enum class MediaKind { None, Audio, Video };
// By the extension without regard to case: .mp4/.mkv/.avi video, .wav audio.
MediaKind KindOfFile(std::string_view name);
// The duration the listing shows: the measured value, else a size estimate, else 1 for a file of
// more than 1000 bytes.
int64_t ListingDuration(MediaKind kind, int64_t size, int64_t measured);

// A channel id or file name may be joined under the recordings root: not empty, not ".", and no
// "/", backslash or "..".
bool IsSafePathComponent(std::string_view s);
// The last element of a slash-separated path ("." for an empty one, "/" for only slashes).
std::string LastPathElement(std::string_view path);
// Control characters (below 0x20 and DEL) or a double quotation mark: names that would reach a
// header or a log line are refused.
bool HasControlOrQuote(std::string_view s);

struct RecordingInfo {
  std::string Filename;
  int64_t Size = 0;
  base::Time CreatedAt;
  std::string ChannelID;
  int64_t DurationSeconds = 0;
  bool SMBSent = false;
  std::string FileType;  // "audio" or "video"
};
base::Json ToJson(const RecordingInfo& r);
// The listing's wire form, byte for byte base::ToWire of the array of ToJson, written without building
// the JSON tree (the archive may hold tens of thousands of files).
std::string RecordingsToWire(const std::vector<RecordingInfo>& list);
// The same bytes in consecutive blocks, so a large listing is never one block of its whole size.
std::vector<std::string> RecordingsToWireBlocks(const std::vector<RecordingInfo>& list);

// Newest first; equal times keep no particular order.
void SortRecordings(std::vector<RecordingInfo>& list);

// The uploaded flag of a file, by channel and file name. Called once per channel directory to get a
// per-directory lookup, so the store is asked once per channel.
using SMBLookupFactory = std::function<std::function<bool(const std::string& filename)>(const std::string& channelID)>;

// Every audio and video file one level below `root` (in the channel directories), sorted newest
// first. Fails only when the root itself cannot be read.
base::Result<std::vector<RecordingInfo>> ListRecordings(const std::string& root, const SMBLookupFactory& smb);

struct ByteRange {
  int64_t start = 0;
  std::optional<int64_t> end;  // unset: to the end of the file
};
// "bytes=<start>-[<end>]" with decimal digits and end not below start; anything else is nullopt (the
// caller then sends the whole file). Numbers too large for 64 bits saturate at the largest value, so a
// huge start is simply beyond the file.
std::optional<ByteRange> ParseRange(std::string_view header);

}  // namespace sonarch::handlers
