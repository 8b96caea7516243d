#pragma once
// Reading the header of a PCM WAV file as arecord writes it, to measure how much audio a file holds.
// After SIGKILL arecord leaves placeholder sizes in the header; the audio is then what follows it.

#include <cstdint>
#include <optional>
#include <string>

namespace sonarch::recorder {

struct WavInfo {
  int channels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  int64_t dataOffset = 0;   // where the samples begin
  int64_t dataBytes = 0;    // the samples present in the file
  bool headerComplete = false;  // the header's sizes match the file (arecord ended in order)
  int64_t fileSize = 0;

  int64_t frames() const;
  double seconds() const;
};

std::optional<WavInfo> ReadWavInfo(const std::string& path);

// Writes the real sizes into the header of a PCM WAV whose program ended before it could (arecord
// leaves placeholder sizes when killed, and also when SIGTERM interrupts one of its reads). Returns
// true when the header was changed.
bool FixWavHeader(const std::string& path);

}  // namespace sonarch::recorder
