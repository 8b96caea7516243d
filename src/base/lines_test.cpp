#include "base/lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace sonarch::base {
namespace {

// A writer thread feeding a pipe; the reader must take everything, or the writer would block.
std::vector<std::string> readAllLines(const std::string& input, size_t maxLine) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = ::write(p[1], input.data() + off, std::min<size_t>(1000, input.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  std::vector<std::string> lines;
  EXPECT_FALSE(ReadLines(p[0], maxLine, [&](std::string_view l) { lines.emplace_back(l); }));
  writer.join();
  ::close(p[0]);
  return lines;
}

TEST(ReadLines, SplitsLinesAndDropsOnlyTheOverlongOne) {
  EXPECT_EQ(readAllLines("a\r\nb\n\nlast", 100), (std::vector<std::string>{"a", "b", "", "last"}));
  // A 1 MiB line (ffmpeg's progress updates end in "\r", never "\n") is skipped, and the lines after it
  // still arrive: the pipe was read to its end.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(readAllLines("first\n" + big + "\nafter\n" + big + "tail", 64 * 1024),
            (std::vector<std::string>{"first", "after"}));
  EXPECT_EQ(readAllLines(std::string(64, 'y') + "\n", 64), (std::vector<std::string>{std::string(64, 'y')}));
}

TEST(ReadPieces, HandsOverBoundedPiecesToTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string input(1000, 'z');
  ASSERT_EQ(::write(p[1], input.data(), input.size()), 1000);
  ::close(p[1]);
  size_t total = 0, largest = 0;
  EXPECT_FALSE(ReadPieces(p[0], 256, [&](std::string_view s) {
    total += s.size();
    largest = std::max(largest, s.size());
  }));
  ::close(p[0]);
  EXPECT_EQ(total, 1000u);
  EXPECT_LE(largest, 256u);
}

}  // namespace
}  // namespace sonarch::base
