#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"

namespace sonarch::logger {
namespace {

namespace fs = std::filesystem;

// SetUp stops short of calling Init, because a test may first have to write the file that Init
// loads or choose another path.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/logger_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/logs.json";
    ResetForTest();
  }
  void TearDown() override {
    // Closes the log's descriptor and empties the list before the directory holding the file is
    // removed.
    ResetForTest();
    fs::remove_all(dir_);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a following Init reads it. Opening it this way also truncates earlier content.
  void writeFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // Can run while the log still has the file open: entries go out through plain write calls, with
  // no user-space buffer left to flush.
  std::string readFile() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string path_;
};

const char kLine1[] =
    R"({"id":1,"timestamp":"2024-03-05T14:07:09+03:00","level":"INFO","category":"RECORDING","message":"a"})";
const char kLine2[] =
    R"({"id":7,"timestamp":"2024-03-05T14:07:10.5Z","level":"INFO","category":"SMB","message":"b","details":"d"})";
const char kLine3[] =
    R"({"id":3,"timestamp":"2024-03-05T14:07:11+03:00","level":"ERROR","category":"VPN","message":"c"})";

TEST_F(LoggerTest, CutLastLineKeepsEarlierEntriesAndIdsContinue) {
  // The text ends inside a string, so loading stops there without an entry. Its id 9 is therefore
  // not counted either.
  const std::string cut = R"({"id":9,"timestamp":"2024-03)";
  writeFile(std::string(kLine1) + "\n" + kLine2 + "\n" + kLine3 + "\n" + cut);
  Init(path_);
  auto logs = GetLogs(500);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].ID, 3);  // newest (last in the file) first
  EXPECT_EQ(logs[1].ID, 7);
  EXPECT_EQ(logs[1].Details, "d");
  EXPECT_EQ(logs[2].ID, 1);

  Add("INFO", "RECORDING", "next");
  logs = GetLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  // Loading moves the next id from 1 to 2, then to 8 after id 7; id 3 leaves it at 8.
  EXPECT_EQ(logs[0].ID, 8);  // highest id read plus one, not last plus one
  // Appended after the fragment, which stays in the file.
  const std::string text = readFile();
  EXPECT_NE(text.find(cut + R"({"id":8,"timestamp":")"), std::string::npos) << text;
}

TEST_F(LoggerTest, ValuesThatDoNotFitAreSkippedMalformedStops) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<int64_t> ids;  // oldest first
  };
  // Two outcomes are told apart. A value that parses but does not fit an entry is skipped and
  // kLine3 still loads, giving 1 and 3. Text that does not parse, or a stray closing bracket
  // between values, ends loading and leaves only 1. Line breaks count as mere white space, so two
  // objects on one line both load.
  const std::vector<Case> cases = {
      {"id as text", std::string(kLine1) + "\n" + R"({"id":"2","message":"x"})" + "\n" + kLine3 + "\n", {1, 3}},
      {"bad timestamp", std::string(kLine1) + "\n" + R"({"id":2,"timestamp":"yesterday"})" + "\n" + kLine3, {1, 3}},
      {"not an object", std::string(kLine1) + "\n[1,2]\n\"text\"\n42\n" + kLine3, {1, 3}},
      {"fraction id", std::string(kLine1) + "\n" + R"({"id":2.5})" + "\n" + kLine3, {1, 3}},
      {"malformed stops", std::string(kLine1) + "\n{\"id\":2,}\n" + kLine3, {1}},
      {"closing bracket stops", std::string(kLine1) + "\n]\n" + kLine3, {1}},
      {"several values per line", std::string(kLine1) + kLine3, {1, 3}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Init adds to the list already in memory, so without this reset each case would also see the
    // entries of the one before.
    ResetForTest();
    writeFile(c.file);
    Init(path_);
    auto logs = GetLogs(100);
    std::vector<int64_t> ids;
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) ids.push_back(it->ID);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(LoggerTest, FileLinesKeyOrderAndMode) {
  Init(path_);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  Add("WARNING", "VPN", "<down>", "why");
  Add("INFO", "SMB", "up");
  const std::string text = readFile();
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = text.substr(0, nl);
  EXPECT_EQ(first.rfind(R"({"id":1,"timestamp":")", 0), 0u) << first;
  EXPECT_NE(first.find(R"(","level":"WARNING","category":"VPN","message":"\u003cdown\u003e","details":"why"})"),
            std::string::npos)
      << first;
  EXPECT_EQ(text.find("details", nl), std::string::npos);  // empty details left out
  EXPECT_EQ(text.back(), '\n');

  // A restart reads back what was written.
  ResetForTest();
  Init(path_);
  auto logs = GetLogs(10);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].Message, "<down>");
  EXPECT_EQ(logs[1].Details, "why");
}

TEST_F(LoggerTest, GetLogsLimitsAndCategories) {
  Init(path_);
  Add("INFO", "RECORDING", "one");
  Add("INFO", "SMB", "two");
  Add("INFO", "RECORDING", "three");
  EXPECT_EQ(GetLogs(500).size(), 3u);
  auto two = GetLogs(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Message, "three");
  EXPECT_EQ(two[1].Message, "two");
  EXPECT_TRUE(GetLogs(0).empty());

  auto rec = GetLogsByCategory("RECORDING", 10);
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->size(), 2u);
  EXPECT_EQ((*rec)[0].Message, "three");
  EXPECT_EQ(GetLogsByCategory("RECORDING", 1)->size(), 1u);
  EXPECT_FALSE(GetLogsByCategory("VPN", 10).has_value());
  EXPECT_FALSE(GetLogsByCategory("recording", 10).has_value());  // exact match only
}

TEST_F(LoggerTest, ClearEmptiesFileIdsContinue) {
  Init(path_);
  Add("INFO", "SMB", "a");
  Add("INFO", "SMB", "b");
  ClearLogs();
  EXPECT_TRUE(GetLogs(10).empty());
  EXPECT_EQ(readFile(), "");
  Add("INFO", "SMB", "c");
  auto logs = GetLogs(10);
  ASSERT_EQ(logs.size(), 1u);
  // Ids 1 and 2 were used before the clearing, and ClearLogs leaves the counter alone, so an id is
  // not reused.
  EXPECT_EQ(logs[0].ID, 3);
  EXPECT_EQ(readFile().rfind(R"({"id":3,)", 0), 0u);
}

int countLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The newest `bound` entries stay in memory; the file grows to twice the bound and is then replaced by a
// new file (another inode) holding the entries in memory, while the old file keeps its length.
TEST_F(LoggerTest, BoundKeepsNewestEntriesAndRewritesFileByRename) {
  constexpr int kBound = 5;
  Init(path_, kBound);
  for (int i = 1; i <= 2 * kBound - 1; ++i) Add("INFO", "RECORDING", "e" + std::to_string(i));
  EXPECT_EQ(countLines(readFile()), 2 * kBound - 1);
  auto logs = GetLogs(100);
  ASSERT_EQ(logs.size(), static_cast<size_t>(kBound));
  EXPECT_EQ(logs.front().ID, 2 * kBound - 1);
  EXPECT_EQ(logs.back().ID, kBound);

  const ino_t before = inodeOf(path_);
  std::ifstream old(path_, std::ios::binary);  // keeps the old file alive across the rename
  Add("INFO", "RECORDING", "e10");
  EXPECT_NE(inodeOf(path_), before);
  std::stringstream oldText;
  oldText << old.rdbuf();
  EXPECT_EQ(countLines(oldText.str()), 2 * kBound);  // written in full, never truncated
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  std::string text = readFile();
  EXPECT_EQ(countLines(text), kBound);
  EXPECT_EQ(text.rfind(R"({"id":6,)", 0), 0u) << text;
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Later entries go to the new file; ids keep rising, in memory and after a reload.
  Add("INFO", "SMB", "e11");
  text = readFile();
  EXPECT_EQ(countLines(text), kBound + 1);
  EXPECT_NE(text.find(R"({"id":11,)"), std::string::npos);
  ResetForTest();
  Init(path_, kBound);
  logs = GetLogs(100);
  ASSERT_EQ(logs.size(), static_cast<size_t>(kBound));
  EXPECT_EQ(logs.front().ID, 11);
  EXPECT_EQ(logs.back().ID, 7);
  Add("INFO", "SMB", "e12");
  EXPECT_EQ(GetLogs(1)[0].ID, 12);
  EXPECT_EQ(GetLogsByCategory("SMB", 100)->size(), 2u);
  EXPECT_EQ(GetLogsWire(100).substr(0, 9), R"([{"id":12)");

  // Clearing works as without a bound: empty list and file, ids continue.
  ClearLogs();
  EXPECT_EQ(readFile(), "");
  for (int i = 0; i < 2 * kBound; ++i) Add("INFO", "SMB", "x");
  EXPECT_EQ(countLines(readFile()), kBound);
  EXPECT_EQ(GetLogs(1)[0].ID, 22);
}

// A file from a longer bound (or an unbounded run) is trimmed when loaded and rewritten at once.
TEST_F(LoggerTest, OverlongFileIsTrimmedAtLoad) {
  std::string text;
  for (int i = 1; i <= 30; ++i) {
    text += R"({"id":)" + std::to_string(i) +
            R"(,"timestamp":"2024-03-05T14:07:09Z","level":"INFO","category":"SMB","message":"m"})" + "\n";
  }
  writeFile(text);
  Init(path_, 10);
  auto logs = GetLogs(100);
  ASSERT_EQ(logs.size(), 10u);
  EXPECT_EQ(logs.front().ID, 30);
  EXPECT_EQ(logs.back().ID, 21);
  EXPECT_EQ(countLines(readFile()), 10);
  Add("INFO", "SMB", "n");
  EXPECT_EQ(GetLogs(1)[0].ID, 31);

  // Below twice the bound the file is left as it is; only the list is trimmed.
  ResetForTest();
  writeFile(text);
  Init(path_, 16);
  EXPECT_EQ(GetLogs(100).size(), 16u);
  EXPECT_EQ(readFile(), text);
}

// A rewrite that cannot create its new file keeps appending to the old one.
TEST_F(LoggerTest, FailedRewriteKeepsOldFile) {
  fs::create_directory(path_ + ".tmp");  // the new file's name is taken by a directory
  Init(path_, 3);
  for (int i = 0; i < 7; ++i) Add("INFO", "SMB", "x");
  EXPECT_EQ(countLines(readFile()), 7);
  EXPECT_EQ(GetLogs(100).size(), 3u);
  fs::remove(path_ + ".tmp");
  for (int i = 0; i < 2; ++i) Add("INFO", "SMB", "y");  // the next try comes one bound later
  EXPECT_EQ(countLines(readFile()), 3);
  EXPECT_EQ(GetLogs(1)[0].ID, 9);
}

TEST_F(LoggerTest, EchoLineEscapesControlCharacters) {
  std::string captured;
  {
    base::testing::LogCapture log;
    Init(path_);
    Add("ERROR", "SMB", "upload failed\n2024/01/01 00:00:00 forged");
    for (const std::string& line : log.lines()) captured += line;
  }
  EXPECT_NE(captured.find("[ERROR][SMB] upload failed\\x0a2024/01/01 00:00:00 forged\n"), std::string::npos)
      << captured;
  EXPECT_EQ(GetLogs(1)[0].Message, "upload failed\n2024/01/01 00:00:00 forged");  // the entry keeps the text
}

TEST_F(LoggerTest, ConcurrentAddsKeepFileAndIdsInListOrder) {
  Init(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Add("INFO", "RECORDING", "t" + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  const auto inMemory = GetLogs(10000);
  ResetForTest();
  Init(path_);
  const auto reloaded = GetLogs(10000);
  ASSERT_EQ(reloaded.size(), 1600u);
  ASSERT_EQ(inMemory.size(), 1600u);
  for (size_t i = 0; i < reloaded.size(); ++i) {
    // 8 threads times 200 entries give ids 1 to 1600, newest first, so position 0 holds 1600.
    // Gaps, repeats or file lines out of id order would break the match.
    ASSERT_EQ(reloaded[i].ID, static_cast<int64_t>(1600 - i));
    ASSERT_EQ(inMemory[i].ID, reloaded[i].ID);
    ASSERT_EQ(inMemory[i].Message, reloaded[i].Message);
  }
}

TEST_F(LoggerTest, UnopenableFileKeepsLogInMemory) {
  // Opening does not create the missing parent directory, so Init returns without a descriptor and
  // Add skips the file write.
  Init(dir_ + "/missing/logs.json");
  Add("INFO", "SMB", "a");
  EXPECT_EQ(GetLogs(10).size(), 1u);
}

TEST_F(LoggerTest, Messages) {
  Init(path_);
  AddRecording("channel1", "a.wav", 0, 0, "НАЧАЛО");
  AddRecording("channel1", "a.wav", 61, 1536, "ЗАВЕРШЕНА");
  AddSMB("a.wav", true, "");
  AddSMB("a.wav", false, "timeout");
  AddSettings("system", "OpenVPN", "включен");
  const auto logs = GetLogs(10);
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[4].Message, "Запись: НАЧАЛО | Канал: channel1 | Файл: a.wav");
  EXPECT_EQ(logs[4].Level, "INFO");
  EXPECT_EQ(logs[4].Category, "RECORDING");
  // 61 seconds become 1 minute 1 second, and 1536 / 1024 is cut to 1. The start message above has
  // zero for both, which leaves the two parts out.
  EXPECT_EQ(logs[3].Message, "Запись: ЗАВЕРШЕНА | Канал: channel1 | Файл: a.wav | Длительность: 1м 1с | Размер: 1 KB");
  EXPECT_EQ(logs[2].Message, "SMB отправка: УСПЕШНО | Файл: a.wav");
  EXPECT_EQ(logs[2].Category, "SMB");
  EXPECT_EQ(logs[1].Message, "SMB отправка: ОШИБКА | Файл: a.wav | Ошибка: timeout");
  EXPECT_EQ(logs[0].Message, "Изменение настроек | Канал: system | OpenVPN = включен");
  EXPECT_EQ(logs[0].Level, "SETTINGS");
  EXPECT_EQ(logs[0].Category, "SETTINGS");
}

// Division truncates: 90061 seconds are 25 hours and 61 seconds, shown as 25 hours 1 minute, and
// 1048575 bytes stay at 1023 KB. Units end at GB, so INT64_MAX gives 2^33 - 1 of them.
TEST(FormatTest, DurationAndBytes) {
  const std::vector<std::pair<int64_t, std::string>> durations = {
      {0, "0с"}, {59, "59с"}, {60, "1м 0с"}, {3599, "59м 59с"}, {3600, "1ч 0м"}, {3661, "1ч 1м"}, {90061, "25ч 1м"}};
  for (const auto& [in, want] : durations) EXPECT_EQ(formatDuration(in), want) << in;
  const std::vector<std::pair<int64_t, std::string>> sizes = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "1 KB"},
      {1048575, "1023 KB"},
      {1048576, "1 MB"},
      {int64_t{5} << 30, "5 GB"},
      {int64_t{2048} << 30, "2048 GB"},
      {INT64_MAX, "8589934591 GB"},
  };
  for (const auto& [in, want] : sizes) EXPECT_EQ(formatBytes(in), want) << in;
}

// The reply bytes equal the tree writer's over the list that GetLogs returns, both for entries that
// keep their encoded form and for older ones beyond it, loaded and added alike.
TEST_F(LoggerTest, WireRepliesMatchTheListsInTheTreeWritersForm) {
  std::string text;
  for (int i = 1; i <= 700; ++i) {
    text += R"({"id":)" + std::to_string(i) +
            R"(,"timestamp":"2024-03-05T14:07:09.25+03:00","level":"INFO","category":")" +
            (i % 2 ? "RECORDING" : "SMB") + R"(","message":"<m> & \"q\" )" + std::to_string(i) + "\"}\n";
  }
  writeFile(text);
  Init(path_);
  for (int i = 0; i < 700; ++i)
    Add(i % 3 ? "INFO" : "ERROR", i % 2 ? "VPN" : "SMB", "Событие\n" + std::to_string(i), i % 5 ? "" : "d");
  const auto treeForm = [](const std::vector<LogEntry>& list) {
    base::Json arr = base::Json::array();
    for (const auto& e : list) arr.push_back(ToJson(e));
    return base::ToWire(arr);
  };
  for (int limit : {1, 500, 1024, 1025, 1400, 5000}) {
    EXPECT_EQ(GetLogsWire(limit), treeForm(GetLogs(limit))) << limit;
    for (const char* category : {"SMB", "RECORDING", "VPN"}) {
      EXPECT_EQ(GetLogsByCategoryWire(category, limit), treeForm(*GetLogsByCategory(category, limit)))
          << category << " " << limit;
    }
  }
  EXPECT_EQ(GetLogsWire(0), "[]\n");
  EXPECT_EQ(GetLogsByCategoryWire("VIDEO", 500), "null\n");
  // The file's lines are the same objects.
  const std::string file = readFile();
  const std::string last = file.substr(file.rfind('\n', file.size() - 2) + 1);
  EXPECT_EQ(last, base::ToWire(ToJson(GetLogs(1)[0])));
  ClearLogs();
  EXPECT_EQ(GetLogsWire(500), "[]\n");
  EXPECT_EQ(GetLogsByCategoryWire("SMB", 500), "null\n");
  Add("INFO", "SMB", "after");
  EXPECT_EQ(GetLogsWire(500), treeForm(GetLogs(500)));
}

}  // namespace
}  // namespace sonarch::logger
