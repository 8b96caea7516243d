/*
 * Measures PCM WAV files and puts right the sizes in their headers. ReadWavInfo walks the RIFF
 * chunks up to the sample data and compares the sizes the header claims with the length of the
 * file; frames() and seconds() work from the resulting byte count. FixWavHeader starts from the
 * same reading to decide whether the sizes need writing and where they go.
 */
#include "recorder/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace sonarch::recorder {

namespace {
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
}  // namespace

// Counts whole frames: 16-bit stereo has 4-byte frames, so 1003 bytes give 250. Zero channels or
// fewer than 8 bits give 0 instead of a division by zero.
int64_t WavInfo::frames() const {
  const int64_t frameBytes = static_cast<int64_t>(channels) * (bitsPerSample / 8);
  return frameBytes > 0 ? dataBytes / frameBytes : 0;
}

double WavInfo::seconds() const { return sampleRate > 0 ? static_cast<double>(frames()) / sampleRate : 0.0; }

std::optional<WavInfo> ReadWavInfo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  WavInfo w;
  w.fileSize = static_cast<int64_t>(in.tellg());
  in.seekg(0);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof riff)) return std::nullopt;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
  const uint32_t riffSize = le32(riff + 4);
  bool haveFmt = false;
  int64_t pos = 12;
  for (int guard = 0; guard < 64; ++guard) {
    unsigned char ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), sizeof ch)) return std::nullopt;
    const uint32_t size = le32(ch + 4);
    pos += 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char f[16];
      if (size < 16 || !in.read(reinterpret_cast<char*>(f), sizeof f)) return std::nullopt;
      w.channels = le16(f + 2);
      w.sampleRate = static_cast<int>(le32(f + 4));
      w.bitsPerSample = le16(f + 14);
      haveFmt = true;
      // Seeks from the chunk's start, so a fmt chunk longer than the 16 bytes read is skipped
      // whole. An odd size is followed by one pad byte.
      in.seekg(pos + size + (size & 1));
      pos += size + (size & 1);
      continue;
    }
    if (std::memcmp(ch, "data", 4) == 0) {
      if (!haveFmt) return std::nullopt;
      w.dataOffset = pos;
      const int64_t present = std::max<int64_t>(0, w.fileSize - pos);
      // With samples at 44 and 1000 bytes claimed, the RIFF size must be 1036. On a mismatch
      // everything after the data header counts as samples.
      w.headerComplete = size <= present && riffSize == static_cast<uint32_t>(pos - 8 + size);
      w.dataBytes = w.headerComplete ? size : present;
      return w;
    }
    in.seekg(pos + size + (size & 1));
    pos += size + (size & 1);
  }
  return std::nullopt;
}

bool FixWavHeader(const std::string& path) {
  auto w = ReadWavInfo(path);
  if (!w || w->headerComplete || w->dataOffset < 12 || w->fileSize > 0xFFFFFFFFLL) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto put32 = [](unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  };
  unsigned char riff[4], data[4];
  // A 1044-byte file with samples at 44 gets 1036 at byte 4 and 1000 at byte 40.
  put32(riff, static_cast<uint32_t>(w->fileSize - 8));
  put32(data, static_cast<uint32_t>(w->dataBytes));
  const bool ok = ::pwrite(fd, riff, 4, 4) == 4 && ::pwrite(fd, data, 4, w->dataOffset - 4) == 4;
  ::close(fd);
  return ok;
}

}  // namespace sonarch::recorder
