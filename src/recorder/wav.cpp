#include "recorder/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/unique_fd.h"

namespace sonarch::recorder {

namespace {

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool readAt(int fd, void* buf, size_t n, int64_t at) {
  return ::pread(fd, buf, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

// The header of the open file `fd` of `fileSize` bytes, with the sizes it declares.
std::optional<WavInfo> readHeader(int fd, int64_t fileSize, uint32_t& riffSize, uint32_t& dataSize) {
  WavInfo w;
  w.fileSize = fileSize;
  unsigned char riff[12];
  if (!readAt(fd, riff, sizeof riff, 0)) return std::nullopt;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
  riffSize = le32(riff + 4);
  bool haveFmt = false;
  int64_t pos = 12;
  for (int guard = 0; guard < 64; ++guard) {
    unsigned char ch[8];
    if (!readAt(fd, ch, sizeof ch, pos)) return std::nullopt;
    const uint32_t size = le32(ch + 4);
    pos += 8;
    if (std::memcmp(ch, "data", 4) == 0) {
      if (!haveFmt) return std::nullopt;
      dataSize = size;
      w.dataOffset = pos;
      const int64_t present = std::max<int64_t>(0, fileSize - pos);
      const int64_t whole = w.frameBytes() > 0 ? present - present % w.frameBytes() : present;
      w.headerComplete = whole == present && size == present && riffSize == static_cast<uint64_t>(fileSize - 8);
      w.dataBytes = w.headerComplete ? size : whole;
      return w;
    }
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char f[16];
      if (size < 16 || !readAt(fd, f, sizeof f, pos)) return std::nullopt;
      w.channels = le16(f + 2);
      w.sampleRate = static_cast<int>(le32(f + 4));
      w.bitsPerSample = le16(f + 14);
      haveFmt = true;
    }
    pos += static_cast<int64_t>(size) + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

int64_t WavInfo::frameBytes() const { return static_cast<int64_t>(channels) * ((bitsPerSample + 7) / 8); }

int64_t WavInfo::frames() const { return frameBytes() > 0 ? dataBytes / frameBytes() : 0; }

double WavInfo::seconds() const { return sampleRate > 0 ? static_cast<double>(frames()) / sampleRate : 0.0; }

std::optional<WavInfo> ReadWavInfo(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat st {};
  std::optional<WavInfo> w;
  uint32_t riffSize = 0, dataSize = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) w = readHeader(fd, st.st_size, riffSize, dataSize);
  return w;
}

WavRepair RepairWavHeader(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return WavRepair::NotWav;
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return WavRepair::NotWav;
  uint32_t riffSize = 0, dataSize = 0;
  const auto w = readHeader(fd, st.st_size, riffSize, dataSize);
  if (!w) return WavRepair::NotWav;
  if (w->headerComplete) return WavRepair::Correct;
  const int64_t end = w->dataOffset + w->dataBytes;
  if (end - 8 > 0xFFFFFFFFLL) return WavRepair::Failed;
  auto put32 = [](unsigned char* p, uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  };
  unsigned char riff[4], data[4];
  put32(riff, static_cast<uint64_t>(end - 8));
  put32(data, static_cast<uint64_t>(w->dataBytes));
  if (::pwrite(fd, riff, 4, 4) != 4 || ::pwrite(fd, data, 4, w->dataOffset - 4) != 4) return WavRepair::Failed;
  if (end < w->fileSize && ::ftruncate(fd, static_cast<off_t>(end)) != 0) return WavRepair::Failed;
  // The file keeps the time its recording ended: the archive lists and orders by it, and a file mended
  // at the next start would otherwise look recorded then.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(fd, times);  // best effort: the sizes are what matters
  return WavRepair::Fixed;
}

}  // namespace sonarch::recorder
