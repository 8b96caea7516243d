/*
 * Checks the archive helpers against bytes and directory trees built on the spot. Small functions
 * assemble WAV headers field by field, and a fixture writes them into a fresh temporary directory,
 * so a declared data size can differ freely from the real file length. Pure rules such as range
 * parsing and path components run as tables of input and expected result. The listing tests set
 * modification times by hand and compare the whole order, while the wire tests compare output with
 * the general JSON writer instead of fixed text. Two video tests start a child process, one of
 * them with a replaced PATH and a shortened timeout that must be put back.
 */
#include "server/handlers/archive_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "base/process.h"
#include "base/testing/scoped_timings.h"
#include "optimization/timings.h"

namespace sonarch::handlers {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Emits the low byte first whatever the host's byte order, as RIFF requires: 16 becomes 10 00 00
// 00.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}
// Builds a 24-byte PCM format chunk. The byte rate is what turns a data size into seconds: 48000 *
// 2 * 16 / 8 = 192000, so 1920000 data bytes last 10 seconds. With 4 bits and one channel the
// block size comes out as 0 while the byte rate stays 4000.
std::string fmtChunk(uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string c = "fmt ";
  put32(c, 16);
  put16(c, 1);
  put16(c, channels);
  put32(c, rate);
  put32(c, rate * channels * bits / 8);
  put16(c, uint16_t(channels * bits / 8));
  put16(c, bits);
  return c;
}
// Writes only the id and the declared size. The payload is left to the caller, so a case can claim
// far more data than the file holds.
std::string chunk(const char* id, uint32_t size) {
  std::string c = id;
  put32(c, size);
  return c;
}
// Most cases leave the RIFF size at 0 and still expect a real duration, so the result must not
// depend on this field. With one format chunk and a data chunk header after it, the whole comes to
// 12 + 24 + 8 = 44 bytes.
std::string riff(uint32_t size = 0) {
  std::string c = "RIFF";
  put32(c, size);
  return c + "WAVE";
}

// Gives each test its own directory and removes it afterwards. The aliases of this class let
// several suites share it under their own names.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sonarch-archive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent directories, so a relative name can also make a channel directory. A
  // padTo no larger than the content has no effect.
  std::string write(const std::string& rel, const std::string& bytes, int64_t padTo = 0) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, which flushes the bytes before the
    // resize below extends the file with zeros.
    std::ofstream(p, std::ios::binary) << bytes;
    if (padTo > int64_t(bytes.size())) fs::resize_file(p, uint64_t(padTo));
    return p.string();
  }
  // Must follow the last write to the file, since writing moves the modification time again. A
  // failed assertion here leaves only this helper, not the calling test.
  void setMtime(const std::string& path, time_t secs) {
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  std::string dir_;
};

using WavDuration = TempDir;

// Expected values are the declared data size divided by the byte rate, truncated: 31999 / 16000
// gives 1. Literals with embedded NULs need the s suffix, otherwise they would end at the first
// NUL.
TEST_F(WavDuration, HeaderTable) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t padTo;
    int64_t want;
  } cases[] = {
      {"stereo 48k 16-bit", riff() + fmtChunk(2, 48000, 16) + chunk("data", 1920000), 0, 10},
      {"mono 48k 16-bit", riff() + fmtChunk(1, 48000, 16) + chunk("data", 1920000), 0, 20},
      {"8 kHz 8-bit mono", riff() + fmtChunk(1, 8000, 8) + chunk("data", 28800), 0, 3},
      {"truncates toward zero", riff() + fmtChunk(1, 8000, 16) + chunk("data", 31999), 0, 1},
      {"not RIFF", "RIFX" + riff().substr(4) + fmtChunk(1, 8000, 16) + chunk("data", 16000), 0, 0},
      {"not WAVE", "RIFF\0\0\0\0AVI "s + fmtChunk(1, 8000, 16) + chunk("data", 16000), 0, 0},
      {"no fmt chunk", riff() + chunk("LIST", 24) + std::string(24, 'x'), 64000, 0},
      {"bits below 8", riff() + fmtChunk(1, 8000, 4) + chunk("data", 16000), 0, 0},
      {"zero channels", riff() + fmtChunk(0, 8000, 16) + chunk("data", 16000), 0, 0},
      {"shorter than a header", "RIFF\0\0\0\0WAVE"s, 0, 0},
      // The file ends inside the data chunk's header: no size can be read.
      {"cut in the data header", riff() + fmtChunk(1, 8000, 16) + "data\x10\x27"s, 0, 0},
      // arecord killed before it fixed the header: data size 0x80000000 reads negative, and so does the
      // result (the listing then estimates from the size).
      {"placeholder sizes", riff(0x80000024) + fmtChunk(1, 8000, 16) + chunk("data", 0x80000000), 1000000,
       -2147483648LL / 16000},
      // A LIST chunk pushes data beyond the 44 bytes: found by walking the file.
      {"data after LIST", riff() + fmtChunk(1, 16000, 16) + chunk("LIST", 4) + "INFO" + chunk("data", 96000), 0, 3},
      // Data size 0 in the header: the file walk finds the same zero.
      {"data size zero", riff() + fmtChunk(1, 16000, 16) + chunk("data", 0), 64000, 0},
      // The largest positive data size: 64-bit arithmetic, no overflow.
      {"huge data size", riff() + fmtChunk(2, 48000, 32) + chunk("data", 0x7fffffff), 0, 0x7fffffff / 384000},
      // A huge fmt chunk size jumps far past the 44 bytes; the file walk reads beyond the end.
      {"huge chunk size", riff() + chunk("fmt ", 0x7ffffff0) + std::string(16, '\0') + chunk("data", 100), 0, 0},
  };
  for (const auto& c : cases) {
    std::string p = write(std::string("c/") + c.name + ".wav", c.bytes, c.padTo);
    EXPECT_EQ(GetWavDuration(p), c.want) << c.name;
  }
  EXPECT_EQ(GetWavDuration(dir_ + "/missing.wav"), 0);
  EXPECT_EQ(GetWavDuration(dir_), 0);  // a directory reads as nothing
}

// The rows with 1000 and 1001 bytes pin the strict "more than 1000" limit. The row with -5 shows
// that a negative measurement counts as no measurement, which matters because a WAV header with a
// negative data size produces one.
TEST(ListingDurationTest, Fallbacks) {
  struct Case {
    MediaKind kind;
    int64_t size, measured, want;
  } cases[] = {
      {MediaKind::Audio, 1920044, 10, 10}, {MediaKind::Audio, 64000, 0, 2},  {MediaKind::Audio, 900, 0, 0},
      {MediaKind::Audio, 1500, 0, 1},      {MediaKind::Audio, 1000, 0, 0},   {MediaKind::Audio, 1001, 0, 1},
      {MediaKind::Audio, 0, 0, 0},         {MediaKind::Audio, 64000, -5, 2}, {MediaKind::Video, 1000000, 0, 2},
      {MediaKind::Video, 400000, 0, 1},    {MediaKind::Video, 900, 0, 0},    {MediaKind::Video, 5000000, 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListingDuration(c.kind, c.size, c.measured), c.want) << c.size << " " << c.measured;
  }
}

// Two dots are refused anywhere in a component, even inside "a..b". Taking the last path element
// does not replace that rule: "../.." yields "..", which only the component check turns away.
TEST(PathRules, Components) {
  for (const char* ok : {"channel1", "rec_2024-01-01.wav", "a.b", ".hidden", "Запись.wav"}) {
    EXPECT_TRUE(IsSafePathComponent(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "a/b", "/", "a\\b", "..wav", "x..", "a..b"}) {
    EXPECT_FALSE(IsSafePathComponent(bad)) << bad;
  }
  EXPECT_EQ(LastPathElement("a/b/c.wav"), "c.wav");
  EXPECT_EQ(LastPathElement("c.wav"), "c.wav");
  EXPECT_EQ(LastPathElement("dir/"), "dir");
  EXPECT_EQ(LastPathElement("../.."), "..");
  EXPECT_EQ(LastPathElement(""), ".");
  EXPECT_EQ(LastPathElement("///"), "/");
  EXPECT_TRUE(HasControlOrQuote("a\"b"));
  EXPECT_TRUE(HasControlOrQuote("a\rb"));
  EXPECT_TRUE(HasControlOrQuote("a\x7f"));
  // UTF-8 bytes from 0x80 up are negative where char is signed, so a plain signed comparison with
  // 0x20 would wrongly refuse this name.
  EXPECT_FALSE(HasControlOrQuote("Запись 1.wav"));
}

// The end is inclusive, so "5-5" is a valid range of one byte. The parser knows no file size and
// returns 500-2000 unchanged; fitting it to the file is the caller's work. The suffix form "-500"
// is among the refused ones.
TEST(Range, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* header;
    bool accepted;
    int64_t start;
    std::optional<int64_t> end;
  } cases[] = {
      {"bytes=0-99", true, 0, 99},
      {"bytes=0-", true, 0, std::nullopt},
      {"bytes=500-2000", true, 500, 2000},
      {"bytes=5-5", true, 5, 5},
      {"bytes=99999999999999999999999-", true, kMax, std::nullopt},
      {"bytes=1-99999999999999999999999", true, 1, kMax},
      {"bytes=-500", false, 0, std::nullopt},
      {"bytes=700-100", false, 0, std::nullopt},
      {"bytes=0-1,5-9", false, 0, std::nullopt},
      {"bytes= 0-1", false, 0, std::nullopt},
      {"bytes=a-b", false, 0, std::nullopt},
      {"bytes=+1-2", false, 0, std::nullopt},
      {"items=0-1", false, 0, std::nullopt},
      {"Bytes=0-1", false, 0, std::nullopt},
      {"bytes=0-1=2", false, 0, std::nullopt},
      {"bytes=", false, 0, std::nullopt},
      {"bytes", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.header);
    // Stops at the first disagreement, so below this line a missing result means the row expected
    // a refusal, and its start and end are mere fillers.
    ASSERT_EQ(r.has_value(), c.accepted) << c.header;
    if (r) {
      EXPECT_EQ(r->start, c.start) << c.header;
      EXPECT_EQ(r->end, c.end) << c.header;
    }
  }
}

// Surrounding white space is accepted, but a second number after the first is not. "1e300" parses
// as a number yet does not fit 64 bits, and converting such a double to an integer is undefined,
// so it has to be caught first.
TEST(ProbeText, Numbers) {
  EXPECT_EQ(parseProbeSeconds("12.999\n"), 12);
  EXPECT_EQ(parseProbeSeconds("  3\n"), 3);
  EXPECT_EQ(parseProbeSeconds("0.4"), 0);
  EXPECT_EQ(parseProbeSeconds("N/A\n"), 0);
  EXPECT_EQ(parseProbeSeconds(""), 0);
  EXPECT_EQ(parseProbeSeconds("nan"), 0);
  EXPECT_EQ(parseProbeSeconds("inf"), 0);
  EXPECT_EQ(parseProbeSeconds("1e300"), 0);
  EXPECT_EQ(parseProbeSeconds("5 6"), 0);
}

using VideoDuration = TempDir;

TEST_F(VideoDuration, RealFFprobeOnALavfiClip) {
  if (!base::LookPath("ffmpeg").ok() || !base::LookPath("ffprobe").ok()) GTEST_SKIP() << "no ffmpeg";
  // A name that ffprobe would otherwise read as a protocol ("concat:").
  std::string out = dir_ + "/concat:clip.mp4";
  // The "file:" prefix makes ffmpeg take the rest as a plain file name despite the colon in it.
  // The clip lasts 3.5 seconds so that the expected 3 shows truncation and not rounding.
  auto r = base::RunWithTimeout({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                                 "3.5", "-c:v", "mpeg4", "-y", "file:" + out},
                                std::chrono::seconds(60));
  ASSERT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->output : r.error().message());
  EXPECT_EQ(GetVideoDuration(out), 3);
  EXPECT_EQ(GetVideoDuration(dir_ + "/missing.mp4"), 0);
  // An unreadable video gives 0 here whatever its size; the estimate from the size belongs to
  // ListingDuration.
  write("garbage.mp4", std::string(5000, 'x'));
  EXPECT_EQ(GetVideoDuration(dir_ + "/garbage.mp4"), 0);
}

TEST_F(VideoDuration, AHangingProbeIsKilledAtTheTimeOut) {
  // A stand-in ffprobe that never answers, first on PATH.
  std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  // The arguments are saved before the sleep, so they survive the kill. exec replaces the shell
  // with sleep, leaving one process to kill and no child that outlives it.
  write("bin/ffprobe", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/argv\"\nexec sleep 60\n");
  // A file made through ofstream has no execute permission, and without it the PATH search would
  // pass over the script.
  fs::permissions(bin + "/ffprobe", fs::perms::owner_all);
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  base::testing::ScopedTimings timings(
      [](optimization::Timings& t) { t.ffprobeTimeout = std::chrono::milliseconds(300); });

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(GetVideoDuration("-i /x.mp4"), 0);
  auto took = std::chrono::steady_clock::now() - t0;

  // Timeout and PATH are process-wide, so both are put back before the remaining checks. The check
  // above is a non-fatal EXPECT, so a failure there still reaches this point.
  timings.restore();
  ::setenv("PATH", oldPath.c_str(), 1);
  // The limit lies between the 300 ms timeout and the 60 second sleep, with ample room for a slow
  // machine.
  EXPECT_LT(took, std::chrono::seconds(30));  // killed, not waited for
  std::ifstream argv(bin + "/argv");
  std::string line;
  std::getline(argv, line);
  // The "file:" prefix keeps a name that starts with a dash from being read as an option.
  EXPECT_EQ(line, "-v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 file:-i /x.mp4");
}

using Listing = TempDir;

TEST_F(Listing, WalksOneLevelOfChannelDirectories) {
  std::string wav10 = riff() + fmtChunk(2, 48000, 16) + chunk("data", 1920000);
  // Each listed file gets a distinct time, because the order of equal times is unspecified. Sorted
  // downwards they run 3000, 2500, 2000, 1000, 500, 100, which is the sequence expected below.
  setMtime(write("channel1/a.wav", wav10), 1000);
  setMtime(write("channel1/B.WAV", riff() + fmtChunk(1, 48000, 16) + chunk("data", 1920000)), 3000);
  setMtime(write("channel2/noheader.wav", "junk", 64000), 2000);
  setMtime(write("channel2/small.wav", "junk", 900), 500);
  setMtime(write("channel2/clip.mp4", "not a video", 1000000), 2500);
  write("channel2/notes.txt", "ignored");
  write("channel1/videos/mix.mp4", "deeper: not listed", 5000);
  write("top.wav", wav10);  // directly in the root: not listed
  write("unregistered/x.wav", wav10);
  // The link points at a valid WAV file, yet the expected names leave it out: links are not
  // listed.
  fs::create_symlink(dir_ + "/channel1/a.wav", dir_ + "/channel1/link.wav");
  setMtime(dir_ + "/unregistered/x.wav", 100);

  std::map<std::string, int> lookups;
  // The outer function counts how often a channel is asked for; the inner one answers for single
  // files. The loop over the counts further down then shows that no channel was asked for twice.
  auto smb = [&](const std::string& channel) -> std::function<bool(const std::string&)> {
    lookups[channel]++;
    return [channel](const std::string& name) { return channel == "channel1" && name == "a.wav"; };
  };
  auto r = ListRecordings(dir_, smb);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> names;
  for (const auto& e : *r) names.push_back(e.ChannelID + "/" + e.Filename);
  EXPECT_EQ(names, (std::vector<std::string>{"channel1/B.WAV", "channel2/clip.mp4", "channel2/noheader.wav",
                                             "channel1/a.wav", "channel2/small.wav", "unregistered/x.wav"}));
  // Keying by file name alone works only because no name occurs in two channels of this tree.
  std::map<std::string, RecordingInfo> by;
  for (const auto& e : *r) by[e.Filename] = e;
  EXPECT_EQ(by["B.WAV"].DurationSeconds, 20);
  EXPECT_EQ(by["B.WAV"].FileType, "audio");
  EXPECT_EQ(by["a.wav"].DurationSeconds, 10);
  EXPECT_TRUE(by["a.wav"].SMBSent);
  EXPECT_FALSE(by["B.WAV"].SMBSent);
  // Without a readable header the measurement is 0, so the 64000 bytes are estimated as 2 seconds.
  // The 900-byte file is too small for even the fallback of 1. The fake clip also gets its 2 from
  // the size, so this test needs no working ffprobe.
  EXPECT_EQ(by["noheader.wav"].DurationSeconds, 2);
  EXPECT_EQ(by["small.wav"].DurationSeconds, 0);
  EXPECT_EQ(by["clip.mp4"].DurationSeconds, 2);
  EXPECT_EQ(by["clip.mp4"].FileType, "video");
  EXPECT_EQ(by["clip.mp4"].Size, 1000000);
  for (const auto& [ch, n] : lookups) EXPECT_EQ(n, 1) << ch;

  auto j = ToJson(by["a.wav"]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The key order is part of the contract, so fields added to or moved in ToJson show up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "size", "created_at", "channel_id", "duration_seconds",
                                            "smb_sent", "file_type"}));
}

TEST(ListingWire, SameBytesAsTheJSONWriter) {
  std::vector<RecordingInfo> list;
  // The names cover what a JSON writer may escape or replace: markup characters, quotes and
  // backslashes, invalid UTF-8, the line separator U+2028, a tab and DEL. A change to the general
  // writer's escaping has to be matched in the direct one.
  for (const char* name : {"plain.wav", "a<b>&c.wav", "q\"uote\\.wav", "bad\xff\xfe.wav", "line\xe2\x80\xa8.wav",
                           "tab\t.wav", "Запись 1.WAV", "del\x7f.wav"}) {
    RecordingInfo r;
    r.Filename = name;
    r.Size = 1234567890123;
    r.CreatedAt = base::Time(std::chrono::nanoseconds(1700000000123456789LL));
    r.ChannelID = std::string("ch<") + name;
    r.DurationSeconds = -3;
    r.SMBSent = list.size() % 2 == 0;
    r.FileType = "audio";
    list.push_back(r);
  }
  base::Json arr = base::Json::array();
  for (const auto& r : list) arr.push_back(ToJson(r));
  EXPECT_EQ(RecordingsToWire(list), base::ToWire(arr));
  EXPECT_EQ(RecordingsToWire({}), "[]\n");
}

// A listing larger than one block: the blocks, joined, are the JSON writer's bytes, and no block
// holds more than one block's worth plus one entry.
TEST(ListingWire, LargeListingInBlocksKeepsTheBytes) {
  // The seven key names alone take 65 characters per entry, so 5000 entries exceed 325000 bytes
  // and cannot fit one block of 262144.
  std::vector<RecordingInfo> list(5000);
  base::Json arr = base::Json::array();
  for (size_t i = 0; i < list.size(); ++i) {
    // Minutes and seconds repeat after 3600 entries, so the index at the end keeps names unique:
    // entry 3661 becomes "00-01-01_3661".
    list[i].Filename = fmt::format("2026-01-01 00-{:02d}-{:02d}_{}.wav", i / 60 % 60, i % 60, i);
    list[i].Size = static_cast<int64_t>(i) * 1000;
    list[i].CreatedAt = base::Time(std::chrono::seconds(1700000000 + static_cast<int64_t>(i)));
    list[i].ChannelID = i % 2 ? "channel1" : "канал<2>";
    list[i].DurationSeconds = static_cast<int64_t>(i);
    list[i].FileType = "audio";
    arr.push_back(ToJson(list[i]));
  }
  const auto blocks = RecordingsToWireBlocks(list);
  ASSERT_GT(blocks.size(), 1u);
  std::string joined;
  for (const auto& b : blocks) {
    // The 4096 bytes on top allow for the entry that crosses the block limit, as entries are not
    // split to fit.
    EXPECT_LE(b.size(), 256u * 1024 + 4096);
    joined += b;
  }
  EXPECT_EQ(joined, base::ToWire(arr));
  // An empty list still yields one block, so the joined body is a valid JSON array.
  EXPECT_EQ(RecordingsToWireBlocks({}), std::vector<std::string>{"[]\n"});
}

// An empty root is a success with no entries, while a missing one is an error. The null lookup
// factory is accepted here with no channel directory present.
TEST_F(Listing, EmptyAndUnreadableRoots) {
  auto r = ListRecordings(dir_, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  auto bad = ListRecordings(dir_ + "/missing", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Error reading recordings directory");
}

}  // namespace
}  // namespace sonarch::handlers
