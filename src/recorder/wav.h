#pragma once
// Reading and mending the header of a PCM WAV file as arecord writes it. arecord writes placeholder
// sizes first and the real ones when it ends in order; killed (or cut short by a signal in one of its
// reads) it leaves the placeholders, and the audio is then everything after the header.

#include <cstdint>
#include <optional>
#include <string>

namespace sonarch::recorder {

struct WavInfo {
  int channels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  int64_t dataOffset = 0;  // where the samples begin
  int64_t dataBytes = 0;   // the samples present in the file
  // The header's sizes are the file's: the data runs to the end of the file in whole frames.
  bool headerComplete = false;
  int64_t fileSize = 0;

  int64_t frameBytes() const;
  int64_t frames() const;
  double seconds() const;
};

std::optional<WavInfo> ReadWavInfo(const std::string& path);

enum class WavRepair {
  NotWav,   // missing, not a regular file, or no complete RIFF/fmt/data header: left alone
  Correct,  // the sizes already match the file: left alone
  Fixed,    // the sizes now match the file
  Failed,   // the header could not be written (or the file is too large for one)
};

// Gives a WAV whose program ended before it could the sizes arecord writes on a stop: the data is what
// follows the header, in whole frames (a partial frame at the end is cut off), the RIFF size the rest
// of the file. Never follows a symbolic link.
WavRepair RepairWavHeader(const std::string& path);

}  // namespace sonarch::recorder
