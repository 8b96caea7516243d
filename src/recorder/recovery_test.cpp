// Files that an end without the shutdown left open: the WAV header table, and start-up's completion
// of the rows with the real store, real files, ffprobe and the hand-over to the hook.

#include "recorder/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/fs.h"
#include "base/process.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "recorder/testing/engine_env.h"
#include "recorder/testing/helpers.h"
#include "recorder/wav.h"

namespace sonarch::recorder {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A RIFF size counts everything after its own first 8 bytes. With a 44-byte header that is 36
// bytes plus the data, so this value is the data placeholder plus 0x24.
constexpr uint32_t kPlaceholderRiff = 0x80000024;
constexpr uint32_t kPlaceholderData = 0x80000000;

// Writes little-endian, lowest byte first: 0x80000024 becomes 24 00 00 80. The string must already
// reach to at + 4.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down. Without the unsigned cast, a byte of 0x80 or more, as in the
  // placeholders, could be sign-extended and spoil the upper bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A PCM WAV header as arecord writes it (44 bytes), with the given sizes, and an optional chunk
// between "fmt " and "data".
std::string wavHeader(int rate, int channels, int bits, uint32_t riff, uint32_t data, const std::string& extra = "") {
  std::string h = "RIFF____WAVEfmt ";
  // The explicit length keeps the NUL bytes, at which a plain C string would end. These six bytes
  // are the "fmt " chunk's length, 16, and the format tag 1 for PCM.
  h += std::string("\x10\0\0\0\x01\0", 6);
  h += std::string(2, '\0');
  h += std::string(4, '\0');
  h += std::string(4, '\0');
  h += std::string(2, '\0');
  h += std::string(2, '\0');
  // The fields up to offset 35 have fixed places, so they are filled in before the extra chunk is
  // added. For 8000 Hz, 2 channels and 16 bits, the byte rate is 32000 and the frame size 4.
  h[22] = static_cast<char>(channels);
  put32(h, 24, static_cast<uint32_t>(rate));
  put32(h, 28, static_cast<uint32_t>(rate * channels * bits / 8));
  h[32] = static_cast<char>(channels * bits / 8);
  h[34] = static_cast<char>(bits);
  h += extra;
  h += "data____";
  put32(h, 4, riff);
  // The data size is the last field, so it is found from the end: offset 40 in a plain header, 52
  // with a 12-byte chunk in between.
  put32(h, h.size() - 4, data);
  return h;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives each test a new directory for its WAV files. No database rows are involved; the repair is
// called directly.
class WavRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = WorkDir() + "/" + NewID("wav");
    // MkdirAll returns an error value that is true on failure, hence the negated check.
    ASSERT_FALSE(base::MkdirAll(dir));
  }
  std::string dir;
};

// Runs each header through one repair and checks the result, the bytes, the modification time and
// the length read back. A second repair must then find nothing to do.
TEST_F(WavRepairTest, HeaderTable) {
  // A complete 12-byte chunk: its tag, the length 4 and four bytes of content. It moves the data
  // chunk away from its usual offset, which a repair with fixed offsets would miss.
  const std::string list = std::string("LIST\x04\0\0\0INFO", 12);
  struct Case {
    std::string name;
    std::string bytes;
    WavRepair want;
    int64_t lengthAfter;  // -1: unchanged
    uint32_t dataAfter;   // the data size after the repair (when it is a WAV)
    double seconds;
  } cases[] = {
      {"placeholder sizes", wavHeader(8000, 1, 8, kPlaceholderRiff, kPlaceholderData) + std::string(16000, '\x80'),
       WavRepair::Fixed, -1, 16000, 2.0},
      {"placeholder, nothing recorded", wavHeader(8000, 1, 8, kPlaceholderRiff, kPlaceholderData), WavRepair::Fixed, -1,
       0, 0.0},
      {"data size too small", wavHeader(8000, 1, 16, 36 + 1000, 1000) + std::string(32000, '\0'), WavRepair::Fixed, -1,
       32000, 2.0},
      {"data size beyond the file", wavHeader(8000, 2, 16, 36 + 64000, 64000) + std::string(32000, '\0'),
       WavRepair::Fixed, -1, 32000, 1.0},
      {"RIFF size wrong only", wavHeader(8000, 1, 8, 99, 8000) + std::string(8000, '\x80'), WavRepair::Fixed, -1, 8000,
       1.0},
      {"odd length, 16-bit: the partial frame is cut off",
       wavHeader(8000, 1, 16, kPlaceholderRiff, kPlaceholderData) + std::string(16001, '\0'), WavRepair::Fixed,
       44 + 16000, 16000, 1.0},
      {"odd length, 8-bit: every byte is a frame",
       wavHeader(8000, 1, 8, kPlaceholderRiff, kPlaceholderData) + std::string(8001, '\x80'), WavRepair::Fixed, -1,
       8001, 8001 / 8000.0},
      {"a chunk before the data",
       wavHeader(8000, 1, 8, kPlaceholderRiff, kPlaceholderData, list) + std::string(4000, '\x80'), WavRepair::Fixed,
       -1, 4000, 0.5},
      {"already correct", wavHeader(8000, 1, 8, 36 + 4000, 4000) + std::string(4000, '\x80'), WavRepair::Correct, -1,
       4000, 0.5},
      {"truncated header", wavHeader(8000, 1, 8, kPlaceholderRiff, kPlaceholderData).substr(0, 30), WavRepair::NotWav,
       -1, 0, 0},
      {"header without its data chunk", wavHeader(8000, 1, 8, kPlaceholderRiff, kPlaceholderData).substr(0, 36),
       WavRepair::NotWav, -1, 0, 0},
      {"empty file", "", WavRepair::NotWav, -1, 0, 0},
      {"not a WAV", "just some text that is long enough to hold a header, honestly", WavRepair::NotWav, -1, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir + "/" + std::to_string(++n) + ".wav";
    writeFile(path, c.bytes);
    // An ended recording's time: a repair at the next start must not make it look recorded now.
    const struct timespec ended[2] = {{1700000000, 0}, {1700000000, 0}};
    // Sets access and modification time to a fixed past moment, so a repair that let the write
    // update the time would show up below.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ended, 0), 0);
    EXPECT_EQ(RepairWavHeader(path), c.want) << c.name;
    const std::string after = readFile(path);
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000) << c.name << ": the file keeps the time its recording ended";
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << c.name;
    // Covers both the correct headers and the files that are no WAV: neither may be written to.
    if (c.want != WavRepair::Fixed) {
      EXPECT_EQ(after, c.bytes) << c.name << ": left byte for byte as it was";
    }
    if (c.want == WavRepair::NotWav) continue;
    // In the odd 16-bit case the file goes in with 44 + 16001 bytes and must come out with 44 +
    // 16000, as half a frame cannot be played. Elsewhere the length must not change.
    const int64_t length = c.lengthAfter < 0 ? static_cast<int64_t>(c.bytes.size()) : c.lengthAfter;
    ASSERT_EQ(static_cast<int64_t>(after.size()), length) << c.name;
    // Counted from the end, so it also holds with the extra chunk: 4056 bytes less 4000 of data
    // puts the samples at 56, and the data size in the four bytes before that.
    const size_t dataAt = after.size() - c.dataAfter;
    EXPECT_EQ(get32(after, 4), length - 8) << c.name << ": RIFF size is the file's";
    EXPECT_EQ(get32(after, dataAt - 4), c.dataAfter) << c.name << ": data size runs to the end";
    // Compares everything ahead of the data chunk. The RIFF size, checked above, is copied into
    // the expected bytes first, so a difference here means that some other field was changed.
    EXPECT_EQ(after.substr(0, dataAt - 8), c.bytes.substr(0, dataAt - 8).replace(4, 4, after.substr(4, 4)))
        << c.name << ": nothing else in the header changes";
    auto w = ReadWavInfo(path);
    // The checks below dereference w, so the case cannot go on without it.
    ASSERT_TRUE(w) << c.name;
    EXPECT_TRUE(w->headerComplete) << c.name;
    EXPECT_DOUBLE_EQ(w->seconds(), c.seconds) << c.name;
    EXPECT_EQ(RepairWavHeader(path), WavRepair::Correct) << c.name << ": a second repair changes nothing";
  }
}

// Checks the repair against two independent WAV readers, Python's wave module and ffprobe, so that
// it does not merely agree with this project's own parser. It also checks that a symbolic link is
// refused.
TEST_F(WavRepairTest, RealReadersAgreeAndLinksAreNotFollowed) {
  const std::string path = dir + "/killed.wav";
  // 48000 bytes at 2 bytes a frame are 24000 frames, which at 8000 Hz last 3 seconds.
  const std::string bytes = wavHeader(8000, 1, 16, kPlaceholderRiff, kPlaceholderData) + std::string(48000, '\0');
  writeFile(path, bytes);
  const std::string link = dir + "/link.wav";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  // Must run before the real repair below: the target still has its placeholders here, so a
  // followed link would change its bytes.
  EXPECT_EQ(RepairWavHeader(link), WavRepair::NotWav);
  EXPECT_EQ(readFile(path), bytes) << "the link's target is untouched";

  // If the program cannot be run, the returned text differs from the expected number, and the
  // failed expectation names the reason. The Python helper below works the same way.
  auto probe = [&] {
    auto r = base::RunWithTimeout({"ffprobe", "-v", "error", "-show_entries", "stream=duration", "-of",
                                   "default=noprint_wrappers=1:nokey=1", path},
                                  30s, false);
    return r.ok() ? r->output : std::string("no ffprobe");
  };
  auto pyWave = [&] {
    auto r = base::RunWithTimeout(
        {"python3", "-c", "import sys, wave; w = wave.open(sys.argv[1]); print(w.getnframes(), w.getframerate())",
         path},
        30s, true);
    return r.ok() ? r->output : std::string("no python3");
  };
  // The placeholder claims 0x80000000 bytes, which at 2 bytes a frame are 1073741824 frames.
  EXPECT_EQ(pyWave(), "1073741824 8000\n") << "the placeholder reads as 134,217 s";
  ASSERT_EQ(RepairWavHeader(path), WavRepair::Fixed);
  EXPECT_EQ(pyWave(), "24000 8000\n");
  EXPECT_EQ(probe(), "3.000000\n");
}

// Runs recovery against the process-wide store, hook and pending list. These outlive a single
// test, so the setup first clears what earlier tests left in them.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = WorkDir() + "/" + NewID("recovered");
    // Installed before the hand-over below, so leftover files go to this test's recorder, where
    // they can be cleared.
    hand.install();
    // Rows another test left open are not this test's.
    if (auto rows = database::GetDB()->GetRecordingsByStatus("recording"); rows.ok()) {
      for (const auto& r : *rows) (void)database::GetDB()->UpdateRecordingStatus(r.ID, "completed");
    }
    // Empties the pending list of files kept by earlier tests. The recorded calls are cleared
    // after it, so that each test starts counting from zero.
    handOverRecoveredFilesNow();
    hand.calls.clear();
  }
  // Without this, the hook would stay installed for the tests that run later.
  void TearDown() override { SetRecordingCompletedCallback(nullptr); }

  // A row still "recording" for `name` in the channel's directory, with `bytes` as its file
  // (nullptr: no file).
  database::RecordingDB row(const std::string& channel, const std::string& name, const std::string* bytes,
                            const std::string& folder = "share-folder") {
    const std::string cdir = dir + "/" + channel;
    EXPECT_FALSE(base::MkdirAll(cdir));
    database::RecordingDB r;
    r.ChannelID = channel;
    r.Filename = name;
    r.FilePath = cdir + "/" + name;
    r.Status = "recording";
    r.SMBFolder = folder;
    r.CreatedAt = base::Now();
    // A null pointer leaves the file missing, while a pointer to an empty string creates a file of
    // zero length. Recovery reaches these two cases by different paths.
    if (bytes) writeFile(r.FilePath, *bytes);
    EXPECT_FALSE(database::GetDB()->CreateRecording(r));
    // Returned after the insert, because the tests find the row again by its ID.
    return r;
  }
  // Reads the stored state, not the local copy. A row that is gone comes back as a default one,
  // which does not match the expected status.
  static database::RecordingDB reread(const database::RecordingDB& r) {
    for (const auto& x : Rows(r.ChannelID)) {
      if (x.ID == r.ID) return x;
    }
    return {};
  }
  // Encodes a real video, since recovery asks ffprobe for the duration and invented bytes would
  // have none. Returns the file's bytes so that a row's file can be written from them.
  static std::string mp4(const std::string& path, int seconds) {
    auto r = base::RunWithTimeout({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=15:duration=" + std::to_string(seconds), "-c:v",
                                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", path},
                                  60s, true);
    EXPECT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->output : r.error().message());
    return readFile(path);
  }

  std::string dir;
  HandOffs hand;
};

// Puts all kinds of open row side by side in one channel and runs recovery once. It then checks
// the rows, the files, the log entries and the hand-over, and finally that repeating both steps
// yields nothing new.
TEST_F(RecoveryTest, RowsLeftOpenAreCompletedAndTheirFilesHandedOnOnce) {
  database::DB& db = *database::GetDB();
  const std::string ch = NewID("rc");
  // 24000 one-byte frames at 8000 Hz make 3 seconds. The file below holds 32000 bytes in 2-byte
  // frames, so 2 seconds, and its sizes are already correct.
  const std::string killed = wavHeader(8000, 1, 8, kPlaceholderRiff, kPlaceholderData) + std::string(24000, '\x80');
  const std::string ended = wavHeader(8000, 1, 16, 36 + 32000, 32000) + std::string(32000, '\0');
  // 20 bytes end just after the length of the "fmt " chunk, so neither the format fields nor a
  // data chunk are there.
  const std::string truncated = killed.substr(0, 20);
  const std::string empty;

  const auto killedRow = row(ch, "2024-01-01 10-00-00.wav", &killed);
  const auto endedRow = row(ch, "2024-01-01 10-01-00.wav", &ended);  // arecord ended it on SIGTERM itself
  const auto noFolderRow = row(ch, "2024-01-01 10-02-00.wav", &killed, "");
  const auto missingWavRow = row(ch, "2024-01-01 10-03-00.wav", nullptr);  // a start that failed
  const auto truncatedRow = row(ch, "2024-01-01 10-04-00.wav", &truncated);
  const std::string cdir = dir + "/" + ch;
  // The source lies in the channel's directory under a name that no row carries, so recovery does
  // not pick it up.
  const std::string video = mp4(cdir + "/probe-source.mp4", 2);
  const auto mp4Row = row(ch, "2024-01-01_10-05-00.mp4", &video);
  const auto emptyMp4Row = row(ch, "2024-01-01_10-06-00.mp4", &empty);
  const auto missingMp4Row = row(ch, "2024-01-01_10-07-00.mp4", nullptr);
  // Not the engine's own file: a link, and a file outside the channel's directory.
  const auto linkRow = row(ch, "2024-01-01 10-08-00.wav", nullptr);
  const std::string target = dir + "/elsewhere.wav";
  writeFile(target, killed);
  // The link has the right name in the right directory, so the regular-file check alone must turn
  // it down.
  ASSERT_EQ(::symlink(target.c_str(), linkRow.FilePath.c_str()), 0);
  auto outside = row(ch, "2024-01-01 10-09-00.wav", nullptr);
  // The name still matches the row, but the parent directory is no longer the channel's. The
  // stored path is changed by SQL below, and the local copy is kept in step for the later checks.
  outside.FilePath = dir + "/2024-01-01 10-09-00.wav";
  writeFile(outside.FilePath, killed);
  ASSERT_EQ(::sqlite3_exec(db.rawHandleForTest(),
                           ("UPDATE recordings SET file_path = '" + outside.FilePath +
                            "' WHERE id = " + std::to_string(outside.ID))
                               .c_str(),
                           nullptr, nullptr, nullptr),
            0);
  // A completed row is never looked at, whatever its file holds.
  auto doneRow = row(ch, "2024-01-01 10-10-00.wav", &killed);
  ASSERT_FALSE(db.UpdateRecordingStatus(doneRow.ID, "completed"));

  const auto handOn = RecoverInterruptedRecordings(db);
  EXPECT_TRUE(hand.get().empty()) << "nothing reaches the hook before it is handed over";

  struct Want {
    const database::RecordingDB* r;
    std::string status;
    int64_t size;
    int duration;
  } wants[] = {
      {&killedRow, "completed", static_cast<int64_t>(killed.size()), 3},
      {&endedRow, "completed", static_cast<int64_t>(ended.size()), 2},
      {&noFolderRow, "completed", static_cast<int64_t>(killed.size()), 3},
      {&missingWavRow, "recording", 0, 0},
      {&truncatedRow, "recording", 0, 0},
      {&mp4Row, "completed", static_cast<int64_t>(video.size()), 2},
      {&emptyMp4Row, "completed", 0, 0},
      {&missingMp4Row, "completed", 0, 0},
      {&linkRow, "recording", 0, 0},
      {&outside, "recording", 0, 0},
      {&doneRow, "completed", 0, 0},
  };
  // Rows that recovery passes over keep their status and a size and duration of 0. The completed
  // but empty or missing MP4s also show 0, because no measurements are stored for them.
  for (const auto& w : wants) {
    const auto got = reread(*w.r);
    EXPECT_EQ(got.Status, w.status) << w.r->Filename;
    EXPECT_EQ(got.Size, w.size) << w.r->Filename;
    EXPECT_EQ(got.Duration, w.duration) << w.r->Filename;
  }
  // Both files began with placeholder sizes, so a complete header here comes from the repair.
  for (const auto* r : {&killedRow, &noFolderRow}) {
    auto info = ReadWavInfo(r->FilePath);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->headerComplete) << r->Filename;
  }
  EXPECT_EQ(readFile(truncatedRow.FilePath), truncated);
  EXPECT_EQ(readFile(target), killed) << "a link's target is not mended";
  EXPECT_EQ(readFile(outside.FilePath), killed);
  EXPECT_EQ(readFile(doneRow.FilePath), killed);

  // The file end's entries: one per audio file completed, none for a video channel's file.
  int entries = 0;
  for (const auto& e : logger::GetLogs(1000)) {
    // The channel ID is new for this test, so entries of other tests in the shared log are not
    // counted.
    if (e.Message.find("ЗАВЕРШЕНА") != std::string::npos && e.Message.find(ch) != std::string::npos) ++entries;
  }
  // The killed, the ended and the folderless WAV give one entry each. This test stores no channel
  // for the ID, so recovery finds no kind for the MP4 and writes no entry.
  EXPECT_EQ(entries, 3);

  // The killed WAV, the ended WAV and the good MP4. The folderless WAV is completed but not handed
  // on, and the missing and empty MP4s are dropped.
  ASSERT_EQ(handOn.size(), 3u);
  handOverRecoveredFilesNow();
  const auto calls = hand.get();
  ASSERT_EQ(calls.size(), 3u);
  // The hook is called in the order in which recovery met the rows.
  const database::RecordingDB* order[] = {&killedRow, &endedRow, &mp4Row};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].name, order[i]->Filename);
    EXPECT_EQ(calls[i].path, order[i]->FilePath);
    EXPECT_EQ(calls[i].folder, "share-folder");
    // The size seen during the call equals the file's final size, so the file was already complete
    // when the hook got it.
    EXPECT_EQ(calls[i].sizeAtCall, FileSize(order[i]->FilePath));
  }
  // Once: neither the hand-over nor the next start-up gives them again.
  handOverRecoveredFilesNow();
  // The WAV rows left at "recording" are read again here and turned down for the same reasons; the
  // others are no longer open.
  EXPECT_TRUE(RecoverInterruptedRecordings(db).empty());
  handOverRecoveredFilesNow();
  EXPECT_EQ(hand.get().size(), 3u);
}

// A capture program of the killed run still writing its file: the file is measured after it closed it.
TEST_F(RecoveryTest, AFileStillBeingWrittenIsWaitedFor) {
  const std::string ch = NewID("rw");
  // The file starts with 8000 bytes of samples, one second. Measuring too early would give this
  // length instead of the final one.
  const std::string start = wavHeader(8000, 1, 8, kPlaceholderRiff, kPlaceholderData) + std::string(8000, '\x80');
  const auto r = row(ch, "2024-01-01 11-00-00.wav", &start);
  // The shell opens the file for appending as descriptor 3 and holds it through the sleep, then
  // adds 8000 bytes of value 0x80 (octal 200). The path arrives as $1, so its spaces need no
  // escaping in the script.
  auto writer = base::Process::Spawn(
      {.argv = {"sh", "-c", "exec 3>>\"$1\"; sleep 1; head -c 8000 /dev/zero | tr '\\0' '\\200' >&3", "sh",
                r.FilePath}});
  ASSERT_TRUE(writer.ok());
  // Waits until the shell has opened descriptor 3. Otherwise recovery could scan /proc too soon,
  // find no writer and measure the short file.
  ASSERT_TRUE(Eventually([&] {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/fd/3", (*writer)->Pid());
    return ::access(link, F_OK) == 0;
  }));
  RecoverInterruptedRecordings(*database::GetDB());
  EXPECT_TRUE((*writer)->TryWait().has_value()) << "recovery went on only after the writer closed the file";
  const auto got = reread(r);
  // 8000 bytes from the start and 8000 from the writer, behind the 44-byte header: 16000 one-byte
  // frames at 8000 Hz are 2 seconds.
  EXPECT_EQ(got.Size, 44 + 16000);
  EXPECT_EQ(got.Duration, 2);
  // The kill comes before the wait below, so a writer that is still running cannot hold up the
  // test.
  base::IgnoreError((*writer)->Signal(SIGKILL), "only a writer that outlived the expectation above is still there");
  (*writer)->Wait();
}

}  // namespace
}  // namespace sonarch::recorder
