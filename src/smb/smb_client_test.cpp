// The uploader against a real Samba server on loopback, a real store file and the real event log.

#include "smb/smb_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/testing/log_capture.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "smb/samba_fixture.h"
#include "smb/smb_conn.h"
#include "smb/smb_startup.h"

// libsmbclient keeps a little memory of its own for the life of the process (and about 116 bytes
// per failed session set-up); LeakSanitizer is told so, nothing of ours is hidden.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads one pattern per line and drops a leak when a frame of its allocation stack
  // matches. The adjacent literals join into one string, so each pattern must keep its own \n;
  // without it two patterns would merge into one that matches nothing.
  return "leak:libtalloc.so\nleak:libsmbclient.so\n"
         // What the loader keeps per thread for a dlopen'ed library.
         "leak:allocate_dtv\nleak:_dlerror_run\nleak:_dl_exception_create\n";
}
// libsmbclient is loaded with dlopen, so its thread-local storage is dynamic; this toolchain's
// LeakSanitizer crashes walking such storage at exit. The scan of thread-local storage is left out
// here (the library's own allocations are suppressed above; nothing of ours lives only in TLS).
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }

namespace sonarch::smb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SambaServer;
using testing::SilentListener;

// ---- process-log capture, with a hook that runs in the logging thread ----

std::optional<base::testing::LogCapture> g_log;  // from each test's SetUp to its TearDown

// This wrapper and the four below dereference g_log unchecked, so they may run only while the
// capture exists: after the first line of SetUp and before TearDown resets it.
std::vector<std::string> logLines() { return g_log->messages(); }
int countLines(const std::string& exact) { return g_log->count(exact); }
int countContaining(const std::string& part) { return g_log->countContaining(part); }
void clearLog() { g_log->clear(); }
// Passing nullptr hands over an empty function. Tests do that before the locals their hook
// captured by reference go out of scope.
void setHook(std::function<void(const std::string&)> hook) { g_log->setHook(std::move(hook)); }

// Polls `pred` about every 20 ms until it holds or `limit` has passed. The steady clock keeps the
// limit right even if the wall clock is changed meanwhile.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline, so a condition that became true during the last sleep still
  // counts, and a zero limit still evaluates the predicate once.
  return pred();
}

// Repeatable pseudo-random content: the same `n` and `seed` give the same string, so a test can
// rebuild or compare it byte for byte. The bytes take arbitrary values, zero included, so a copy
// that treated the data as text would show up.
std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The arithmetic wraps modulo 2^32. The three shifts below can never leave a zero state, so the
  // +1 matters for seed 0, which then starts from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low byte of the 32-bit state is kept. Seed 0 for instance starts at x = 1, which
    // becomes 8193, stays 8193 and ends as 270369 after the three steps; its low byte is 33, so
    // the first character is '!'.
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Compares file contents without printing megabytes of binary on a mismatch.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  // When one string is a prefix of the other, the scan stops at the shorter length: "tin" against
  // "tiny" reports 3 bytes instead of 4, first difference at byte 3.
  return ::testing::AssertionFailure() << "contents differ: " << got.size() << " bytes instead of " << want.size()
                                       << ", first difference at byte " << i;
}

// Gives each test its own temporary directory, event log file, store, Samba server and client. The
// members are public because the lambdas of FailureCase reach them through an SMBTest pointer,
// which protected access would not allow from a derived test class.
class SMBTest : public ::testing::Test {
 public:
  // Runs once, before the first test of the suite, and shortens four process-wide timings while
  // keeping the others as they are. SIGPIPE is ignored because writing to a connection whose peer
  // has gone would otherwise end the whole test process.
  static void SetUpTestSuite() {
    optimization::Timings t = optimization::GetTimings();
    t.smbConnectTimeout = 3000ms;
    t.smbRequestTimeout = 4000ms;
    t.smbRetryInterval = 200ms;
    // UpdateConfigFollowUps expects a restart to take at least 1000 ms, so this value and that
    // bound have to change together.
    t.smbRestartPause = 1000ms;
    optimization::SetTimingsForTest(t);
    ::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    // Must come before the skip below: googletest runs TearDown even after a skipped or failed
    // SetUp, and TearDown reads the captured log without checking that it exists.
    g_log.emplace();
    if (!SambaServer::available()) GTEST_SKIP() << "needs root, smbd and smbpasswd";
    tmp_ = testing::makeTempDir("sonarch-smb-test");
    ASSERT_FALSE(tmp_.empty());
    // The event log is shared by the process, so it is reset before Init points it at this test's
    // directory. Tests that compare the complete event list rely on starting with an empty one.
    logger::ResetForTest();
    logger::Init(tmp_ + "/logs.json");
    auto db = database::DB::Open(tmp_ + "/data", "sonarch.db");
    ASSERT_TRUE(db.ok()) << db.error().str();
    // The result holds a plain pointer; from here on db_ owns the store and closes it in TearDown.
    db_.reset(*db);
    server_ = std::make_unique<SambaServer>();
    ASSERT_TRUE(server_->start()) << "smbd did not start";
    // The getter captures `this` and reads db_ at the time of the call, so the store has to
    // outlive the client and its follow-up tasks.
    client_ = std::make_unique<SMBClient>([this] { return db_.get(); });
  }

  void TearDown() override {
    // The order in this method matters. The hook goes first because a test that returned early
    // from a failed ASSERT may have left one that refers to its dead locals. The null and empty
    // checks below cover a SetUp that stopped half-way.
    setHook(nullptr);
    // A server left frozen is woken before the client goes away, so that closing the client's
    // session does not have to wait for a server that cannot answer.
    if (server_) server_->thaw();
    // The destructor waits for follow-up tasks, which may still log and use the store. It
    // therefore runs before the log is examined and before g_log and db_ are released.
    client_.reset();
    // No secret reaches the process log or the event log.
    for (const auto& line : logLines()) {
      EXPECT_EQ(line.find(SambaServer::kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find("WrongPass1"), std::string::npos) << line;
    }
    // Has to read the events before ResetForTest below discards the event log's state.
    for (const auto& e : logger::GetLogs(10000)) {
      EXPECT_EQ(e.Message.find(SambaServer::kPassword), std::string::npos) << e.Message;
    }
    g_log.reset();
    server_.reset();
    db_.reset();
    logger::ResetForTest();
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not turn a passed test into a failed one.
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  // Settings for the running fixture server; server_ must have been started so that its port is
  // known. The password is the real one, not the mask, so applying this configuration to a
  // connected client makes it restart.
  SMBConfig goodConfig() const {
    SMBConfig c;
    c.Enabled = true;
    c.Server = "127.0.0.1";
    c.Port = server_->port();
    c.Username = SambaServer::kUser;
    c.Password = SambaServer::kPassword;
    c.Share = SambaServer::kShare;
    return c;
  }

  // base::Error is true when it holds an error, so EXPECT_FALSE around a call means that it
  // succeeded.
  void connect(const SMBConfig& c) {
    EXPECT_FALSE(client_->UpdateConfig(c));
    // UpdateConfig only launches the task that calls Start, and its success says nothing about the
    // connection. Without this wait the check below would race with that task.
    client_->waitForTasks();
    ASSERT_TRUE(client_->IsConnected());
  }
  // A fatal failure inside this helper ends the helper alone, not the test that called it; the
  // test then goes on with a disconnected client.
  void connect() { connect(goodConfig()); }

  // A finished recording: the file under recordings/<channel>/ and its row.
  std::string recording(const std::string& channel, const std::string& name, const std::string& content) {
    const std::string dir = tmp_ + "/recordings/" + channel;
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    testing::writeFile(path, content);
    // The uploader reports its outcome by local path, so the row gets exactly the path that is
    // returned here and later handed to UploadFile.
    database::RecordingDB r;
    r.ChannelID = channel;
    r.Filename = name;
    r.FilePath = path;
    r.Status = "completed";
    r.SMBFolder = channel;
    EXPECT_FALSE(db_->CreateRecording(r));
    return path;
  }

  // Returns a fresh snapshot from the store, so a test has to call it again after an upload to see
  // the change. It looks at no more than 100 rows of the channel; a missing row fails the test and
  // yields an empty record.
  database::RecordingDB row(const std::string& channel, const std::string& name) {
    auto rows = db_->GetRecordingsByChannel(channel, 100);
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) {
      if (r.Filename == name) return r;
    }
    ADD_FAILURE() << "no row for " << name;
    return {};
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto logs = logger::GetLogs(1000);
    // GetLogs gives the newest entry first. Walking it backwards puts the events in the order they
    // happened, so back() is the latest one.
    for (auto it = logs.rbegin(); it != logs.rend(); ++it)
      out.push_back(it->Level + " " + it->Category + " " + it->Message);
    return out;
  }

  std::string share(const std::string& rel) const { return server_->shareDir() + "/" + rel; }

  // Members are destroyed in reverse order of declaration, so the client goes before the server
  // and the store it uses, the same order TearDown follows.
  std::string tmp_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<SambaServer> server_;
  std::unique_ptr<SMBClient> client_;
};

// ---- Start and Stop ----

TEST_F(SMBTest, StartOnDisabledClientDoesNothing) {
  SMBConfig c = goodConfig();
  c.Enabled = false;
  EXPECT_FALSE(client_->UpdateConfig(c));
  client_->waitForTasks();
  EXPECT_FALSE(client_->Start());
  EXPECT_FALSE(client_->IsConnected());
  // Exactly one line proves two things: the explicit Start logged it, and UpdateConfig launched no
  // Start of its own for a client that is disabled and disconnected.
  EXPECT_EQ(countLines("SMB client is disabled, not starting"), 1);
}

TEST_F(SMBTest, StartChecksServerThenUsername) {
  // Needs a client that never had a user name: an empty name in UpdateConfig keeps the stored one,
  // so a configured client could not reach the second check. The first round lacks both server and
  // name and must report the server.
  SMBClient fresh([this] { return db_.get(); });
  // The follow-up Start of UpdateConfig runs too; every Start reports the same first gap.
  SMBConfig c;
  c.Enabled = true;
  EXPECT_FALSE(fresh.UpdateConfig(c));
  fresh.waitForTasks();
  EXPECT_EQ(fresh.Start().message(), "SMB server not configured");
  EXPECT_GE(countLines("SMB server not configured, skipping start"), 1);

  c.Server = "127.0.0.1";
  EXPECT_FALSE(fresh.UpdateConfig(c));
  fresh.waitForTasks();
  EXPECT_EQ(fresh.Start().message(), "SMB username not configured");
  EXPECT_GE(countLines("SMB username not configured, skipping start"), 1);
  EXPECT_FALSE(fresh.IsConnected());
}

TEST_F(SMBTest, StartConnectsOnceAndStopDisconnects) {
  connect();
  const std::string address = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(countLines("Starting SMB client, connecting to " + address + ", share: rec"), 1);
  EXPECT_EQ(countLines("✅ SMB client connected successfully to " + address + ", share: rec"), 1);

  // Start on a connected client counts as success: it returns no error and merely logs that the
  // connection exists.
  EXPECT_FALSE(client_->Start());
  EXPECT_EQ(countLines("SMB client already connected"), 1);

  EXPECT_FALSE(client_->Stop());
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(countLines("SMB client stopped"), 1);
  // A second Stop succeeds as well but does nothing, so the count below stays at 1.
  EXPECT_FALSE(client_->Stop());
  EXPECT_EQ(countLines("SMB client stopped"), 1);
}

// The library is loaded by the first connection, not before: a process that never uploads never maps it.
TEST(SMBLibrary, LoadedByTheFirstConnectionOnly) {
  // /proc/self/maps lists the path of each file mapped into this process, so a loaded library
  // shows up there by name.
  auto mapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("libsmbclient") != std::string::npos) return true;
    }
    return false;
  };
  // Presupposes that nothing earlier in this process has made a connection; otherwise the library
  // could already be mapped here.
  EXPECT_FALSE(mapped()) << "libsmbclient is mapped before any connection";
  // The test starts no server and the credentials are dummies: making the Connection object is
  // enough to load the library.
  auto conn = Connection::Create(445, Credentials{"u", "p"}, 1000ms);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_TRUE(mapped());
}

TEST_F(SMBTest, StartFailures) {
  SilentListener silent;
  struct Case {
    std::string name;
    std::function<void(SMBConfig&)> change;
    // Tells which stage failed. A closed port is refused at the TCP connect, while the silent
    // listener accepts the connection and the failure appears only when the SMB session is set up,
    // as it does for bad credentials.
    std::string logPrefix;
  } cases[] = {
      {"wrong password", [](SMBConfig& c) { c.Password = "WrongPass1"; }, "Failed to create SMB session: "},
      {"unknown user", [](SMBConfig& c) { c.Username = "nobody"; }, "Failed to create SMB session: "},
      {"nothing listening", [](SMBConfig& c) { c.Port = testing::freePort(); }, "Failed to connect to SMB server: "},
      {"silent server", [&](SMBConfig& c) { c.Port = silent.port(); }, "Failed to create SMB session: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearLog();
    SMBClient fresh([this] { return db_.get(); });
    SMBConfig c = goodConfig();
    tc.change(c);
    // Stored disabled first, so the case's settings, including its password, are in place before
    // any Start runs.
    c.Enabled = false;
    EXPECT_FALSE(fresh.UpdateConfig(c));
    c.Enabled = true;
    // The mask means "keep the stored password", so the wrong password saved just above stays in
    // use when the client is enabled.
    c.Password = "********";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(fresh.UpdateConfig(c));  // enabled while disconnected: its task calls Start
    fresh.waitForTasks();
    const auto took = std::chrono::steady_clock::now() - t0;
    // The timed part covered the Start made by the follow-up task. Clearing the log here ties the
    // prefix checked below to the explicit Start alone.
    clearLog();
    const base::Error err = fresh.Start();
    EXPECT_TRUE(err);
    EXPECT_FALSE(fresh.IsConnected());
    EXPECT_GE(countContaining(tc.logPrefix), 1) << err.str();
    // Bounded by the time-outs, with room for a slow machine.
    EXPECT_LT(took, 60s);
  }
}

// ---- UpdateConfig ----

TEST_F(SMBTest, UpdateConfigMergesFieldsAndMasksPassword) {
  SMBConfig first = goodConfig();
  // Disabled throughout, so the updates below change stored fields without opening a connection.
  first.Enabled = false;
  first.Workgroup = "OFFICE";
  first.BasePath = "archive";
  first.AutoStart = true;
  EXPECT_FALSE(client_->UpdateConfig(first));

  struct Case {
    std::string name;
    std::function<void(SMBConfig&)> change;
    std::function<void(const SMBConfig&)> check;
  } cases[] = {
      {"empty share, workgroup and user name keep the old ones",
       [](SMBConfig& c) { c.Share = c.Workgroup = c.Username = ""; },
       [](const SMBConfig& g) {
         EXPECT_EQ(g.Share, "rec");
         EXPECT_EQ(g.Workgroup, "OFFICE");
         EXPECT_EQ(g.Username, "root");
       }},
      {"empty base path clears it", [](SMBConfig& c) { c.BasePath = ""; },
       [](const SMBConfig& g) { EXPECT_EQ(g.BasePath, ""); }},
      {"server, port, auto-start always taken",
       [](SMBConfig& c) {
         c.Server = "nas.local";
         c.Port = 139;
         c.AutoStart = false;
       },
       [](const SMBConfig& g) {
         EXPECT_EQ(g.Server, "nas.local");
         EXPECT_EQ(g.Port, 139);
         EXPECT_FALSE(g.AutoStart);
       }},
      {"new values replace",
       [](SMBConfig& c) {
         c.Share = "other";
         c.Workgroup = "HOME";
         c.Username = "u2";
       },
       [](const SMBConfig& g) {
         EXPECT_EQ(g.Share, "other");
         EXPECT_EQ(g.Workgroup, "HOME");
         EXPECT_EQ(g.Username, "u2");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SMBConfig c = first;
    tc.change(c);
    EXPECT_FALSE(client_->UpdateConfig(c));
    const SMBConfig got = client_->GetConfig();
    // A copy handed out shows the mask instead of the stored password, whatever the case changed.
    EXPECT_EQ(got.Password, "********");
    EXPECT_FALSE(got.Enabled);
    tc.check(got);
    // Puts the baseline back for the next case. This works because `first` has no empty share,
    // workgroup or user name, which would leave the previous case's value standing.
    EXPECT_FALSE(client_->UpdateConfig(first));
  }
  client_->waitForTasks();
}

TEST_F(SMBTest, UpdateConfigFollowUps) {
  // The password field decides whether a connected client restarts. The mask leaves the session
  // alone, while any other text does not, even the very password already stored; an empty one
  // restarts too but keeps the old password. A disconnected client starts as soon as it is
  // enabled.
  struct Case {
    std::string name;
    bool connectedBefore;
    std::function<void(SMBConfig&)> change;
    int stops, starts;
    bool connectedAfter;
  } cases[] = {
      {"connected, masked password: nothing", true, [](SMBConfig& c) { c.Password = "********"; }, 0, 0, true},
      {"connected, stored password: restart", true, [](SMBConfig&) {}, 1, 1, true},
      {"connected, empty password: restart, password kept", true, [](SMBConfig& c) { c.Password = ""; }, 1, 1, true},
      {"connected, disabled: stop only", true,
       [](SMBConfig& c) {
         c.Enabled = false;
         c.Password = "********";
       },
       1, 0, false},
      {"disconnected, enabled: start", false, [](SMBConfig&) {}, 0, 1, true},
      {"disconnected, disabled: nothing", false, [](SMBConfig& c) { c.Enabled = false; }, 0, 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a new client, so neither its connection nor its settings carry over.
    // Replacing the old one runs its destructor, which waits for its tasks.
    client_ = std::make_unique<SMBClient>([this] { return db_.get(); });
    if (tc.connectedBefore) connect();
    // Drops the lines of the preliminary connect, so the counts below belong to this one
    // UpdateConfig.
    clearLog();
    SMBConfig c = goodConfig();
    tc.change(c);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client_->UpdateConfig(c));
    client_->waitForTasks();
    EXPECT_EQ(countLines("SMB client stopped"), tc.stops);
    EXPECT_EQ(countContaining("Starting SMB client"), tc.starts);
    EXPECT_EQ(client_->IsConnected(), tc.connectedAfter);
    if (tc.stops == 1 && tc.starts == 1) {
      // The restart pauses between its stop and its start.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
      const auto lines = logLines();
      auto stop = std::find(lines.begin(), lines.end(), "SMB client stopped");
      auto start = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("Starting SMB client", 0) == 0; });
      // If the start line were absent, find_if would give end() and this would still hold; the two
      // counts above are what prove that both lines exist.
      EXPECT_LT(stop, start);
    }
  }
}

// ---- UploadFile ----

TEST_F(SMBTest, UploadCreatesLevelsCopiesExactlyAndMarksRow) {
  SMBConfig c = goodConfig();
  // The slashes at both ends must vanish: the directory lines and the remote path checked below
  // begin with plain "recordings".
  c.BasePath = "/recordings/";
  connect(c);
  // 3145745 bytes, deliberately not a round number, so a copy that rounded to whole blocks would
  // be noticed.
  const std::string content = bytes(3 * 1024 * 1024 + 17, 1);
  const std::string local = recording("channel1", "2024-01-02_03-04-05.wav", content);

  ASSERT_FALSE(client_->UploadFile(local, "channel1", "2024-01-02_03-04-05.wav"));
  EXPECT_TRUE(sameBytes(testing::readFile(share("recordings/channel1/2024-01-02_03-04-05.wav")), content));
  EXPECT_EQ(countLines("Creating directory: recordings"), 1);
  EXPECT_EQ(countLines("Creating directory: recordings/channel1"), 1);
  EXPECT_EQ(countLines("Mounting share: rec"), 1);
  EXPECT_EQ(
      countLines("Uploading file to SMB: " + local + " -> //127.0.0.1/rec/recordings/channel1/2024-01-02_03-04-05.wav"),
      1);
  EXPECT_EQ(countLines("✅ File uploaded successfully: recordings/channel1/2024-01-02_03-04-05.wav"), 1);
  EXPECT_EQ(countLines("Updated SMB status for recording 2024-01-02_03-04-05.wav: uploaded=true"), 1);
  // UploadFile itself never deletes the local file.
  EXPECT_TRUE(testing::fileExists(local));
  const auto r = row("channel1", "2024-01-02_03-04-05.wav");
  EXPECT_TRUE(r.SMBUploaded);
  EXPECT_TRUE(r.SMBUploadedAt.has_value());
  EXPECT_EQ(r.SMBError, "");

  // Existing levels are left alone; an existing remote file is truncated and overwritten.
  clearLog();
  // The remote file starts with 100000 bytes and the new content has 4. Without truncation 99996
  // old bytes would remain behind "tiny" and the comparison would fail.
  testing::writeFile(share("recordings/channel1/short.wav"), bytes(100000, 9));
  const std::string shorter = recording("channel1", "short.wav", "tiny");
  ASSERT_FALSE(client_->UploadFile(shorter, "channel1", "short.wav"));
  EXPECT_TRUE(sameBytes(testing::readFile(share("recordings/channel1/short.wav")), "tiny"));
  EXPECT_EQ(countContaining("Creating directory"), 0);
}

// The copy buffers follow the file's size up to 4 MiB: files at and around a page, a whole buffer and
// several buffers arrive complete, and an empty file arrives empty.
TEST_F(SMBTest, UploadCopiesFilesOfEverySizeAroundTheBufferEdges) {
  connect();
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Has to match the uploader's largest copy buffer for the edge cases to hit their mark. The last
  // size, 2 * chunk + 5, is 8388613 bytes: two full buffers and a remainder of 5.
  const size_t chunk = 4u << 20;
  const std::vector<size_t> sizes = {0, 1, page - 1, page, page + 1, 40000, chunk - 1, chunk, chunk + 1, 2 * chunk + 5};
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    const std::string name = "edge" + std::to_string(i) + ".wav";
    const std::string content = bytes(sizes[i], static_cast<unsigned>(i + 3));
    const std::string local = recording("channel1", name, content);
    ASSERT_FALSE(client_->UploadFile(local, "channel1", name));
    EXPECT_TRUE(sameBytes(testing::readFile(share("channel1/" + name)), content));
  }
}

TEST_F(SMBTest, UploadKeepsUnusualNamesIntact) {
  connect();
  struct Case {
    // `sharePath` is where the file must appear on the server's disk. A backslash in the folder
    // separates levels, so a\b becomes a/b, and an empty folder puts the file at the top of the
    // share; other characters must arrive unchanged.
    std::string folder, file, sharePath;
  } cases[] = {
      {"Канал 1", "запись #1 50% a;b@c.wav", "Канал 1/запись #1 50% a;b@c.wav"},
      {"a\\b", "f.wav", "a/b/f.wav"},
      {"", "root.wav", "root.wav"},
      {"x", "empty.wav", "x/empty.wav"},
  };
  unsigned seed = 3;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sharePath);
    const std::string content = tc.file == "empty.wav" ? std::string() : bytes(5000, seed++);
    // The row's channel is always "ch", independent of the remote folder, since only the upload's
    // target is under test here.
    const std::string local = recording("ch", tc.file, content);
    ASSERT_FALSE(client_->UploadFile(local, tc.folder, tc.file));
    ASSERT_TRUE(testing::fileExists(share(tc.sharePath)));
    EXPECT_TRUE(sameBytes(testing::readFile(share(tc.sharePath)), content));
  }
}

TEST_F(SMBTest, UploadsRunSideBySide) {
  connect();
  std::vector<std::string> contents, locals;
  for (int i = 0; i < 4; ++i) {
    // Sizes and seeds differ per file, so data that crossed from one upload into another would be
    // found by the comparison at the end.
    contents.push_back(bytes(2 * 1024 * 1024 + i, 20 + i));
    locals.push_back(recording("par", "f" + std::to_string(i) + ".wav", contents.back()));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Threads only count failures in an atomic; the main thread judges the result after the
      // joins. All four uploads target the folder "par", which does not exist yet, so they may
      // also compete to create it.
      if (client_->UploadFile(locals[i], "par", "f" + std::to_string(i) + ".wav")) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(sameBytes(testing::readFile(share("par/f" + std::to_string(i) + ".wav")), contents[i]));
}

// Uploads into one new folder race to create it: a level that appears between the look-up and the
// creation (made here at the moment the uploader logs it is creating it) is used when it is a
// directory, and still fails the upload when it is a file.
TEST_F(SMBTest, AFolderLevelCreatedMeanwhile) {
  connect();
  struct Case {
    std::string name, folder;
    std::function<void(const std::string&)> occupy;
    std::string wantError;
  } cases[] = {
      {"by another upload", "dir", [](const std::string& p) { fs::create_directories(p); }, ""},
      {"as a file", "file", [](const std::string& p) { testing::writeFile(p, "x"); }, "File exists"},
  };
  unsigned seed = 40;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearLog();
    const std::string content = bytes(100000, seed++);
    const std::string local = recording(tc.folder, "f.wav", content);
    const std::string level = share(tc.folder);
    // The hook runs in the uploading thread while it logs, that is after the look-up found nothing
    // and before the creation. Occupying the name at this point makes the race happen on each run
    // instead of by chance.
    setHook([&](const std::string& line) {
      if (line == "Creating directory: " + tc.folder) tc.occupy(level);
    });
    const base::Error err = client_->UploadFile(local, tc.folder, "f.wav");
    setHook(nullptr);
    // Exactly one line shows that the look-up really missed the level and the hook had its chance
    // to fire.
    EXPECT_EQ(countLines("Creating directory: " + tc.folder), 1);
    const auto r = row(tc.folder, "f.wav");
    if (tc.wantError.empty()) {
      EXPECT_FALSE(err) << err.str();
      EXPECT_TRUE(sameBytes(testing::readFile(share(tc.folder + "/f.wav")), content));
      EXPECT_TRUE(r.SMBUploaded);
    } else {
      EXPECT_EQ(err.message(), tc.wantError);
      EXPECT_FALSE(r.SMBUploaded);
      EXPECT_EQ(r.SMBError, tc.wantError);
    }
  }
}

TEST_F(SMBTest, UploadWhileNotConnectedStoresNothing) {
  const std::string local = recording("channel1", "a.wav", "data");
  EXPECT_EQ(client_->UploadFile(local, "channel1", "a.wav").message(), "SMB client not connected");
  EXPECT_EQ(countLines("SMB client not connected, cannot upload " + local), 1);
  const auto r = row("channel1", "a.wav");
  EXPECT_FALSE(r.SMBUploaded);
  // Being disconnected is not recorded as a failed upload: the row's error stays empty, unlike in
  // the cases where an upload was tried and failed.
  EXPECT_EQ(r.SMBError, "");
}

TEST_F(SMBTest, UploadOfMissingLocalFile) {
  connect();
  const std::string local = recording("channel1", "gone.wav", "x");
  fs::remove(local);
  EXPECT_EQ(client_->UploadFile(local, "channel1", "gone.wav").message(), "file does not exist: " + local);
  EXPECT_EQ(countLines("File does not exist: " + local), 1);
  // The stored reason is shorter than the returned one: the path appears in the returned error and
  // the log, but not on the row.
  EXPECT_EQ(row("channel1", "gone.wav").SMBError, "file does not exist");
}

TEST_F(SMBTest, UploadNeverLeavesTheBasePath) {
  struct Case {
    // The forbidden step may come from any of the three parts of the remote path, and a backslash
    // counts as a separator, so the third case contains ".." levels as well.
    std::string base, folder, file;
  } cases[] = {
      {"inside", "../escape", "f.wav"},
      {"..", "escape", "f.wav"},
      {"inside", "a\\..\\..\\escape", "f.wav"},
      {"inside", "ch", "../../escape.wav"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base + " " + tc.folder + " " + tc.file);
    client_ = std::make_unique<SMBClient>([this] { return db_.get(); });
    SMBConfig c = goodConfig();
    c.BasePath = tc.base;
    connect(c);
    clearLog();
    const std::string local = recording("channel1", "f.wav", "payload");
    const base::Error err = client_->UploadFile(local, tc.folder, tc.file);
    EXPECT_EQ(err.message(), "remote path must not contain \"..\"");
    EXPECT_EQ(row("channel1", "f.wav").SMBError, "remote path must not contain \"..\"");
    EXPECT_EQ(countContaining("Connecting to"), 0);  // refused before any traffic
    // Most cases would leave the base path yet stay inside the share: inside/../escape resolves to
    // escape at its top. The empty share rules those out, and also shows that not even "inside"
    // was created. The ".." base would climb above the share, which the next two checks cover.
    EXPECT_TRUE(fs::is_empty(server_->shareDir()));
    EXPECT_FALSE(testing::fileExists(server_->root() + "/escape"));
    EXPECT_FALSE(testing::fileExists(server_->root() + "/escape.wav"));
  }
}

// A failed upload leaves the local file and queues it; the row carries the reason.
struct FailureCase {
  std::string name;
  // Called once the client is connected, so the client still considers itself connected when the
  // upload begins and the failure shows up inside the upload.
  std::function<void(SMBTest*, SMBClient&)> breakIt;
  std::string logPrefix;
  // Start of the reason expected on the row. An empty prefix, here or in logPrefix, skips that
  // comparison; the row's error must still not be empty.
  std::string storedPrefix;
};

TEST_F(SMBTest, FailedUploadsKeepTheFileAndQueueIt) {
  SilentListener silent;
  const FailureCase cases[] = {
      {"server stopped", [](SMBTest* t, SMBClient&) { t->server_->stop(); },
       "Failed to connect for upload: ", "connect to 127.0.0.1:"},
      {"password changed on the server",
       [](SMBTest* t, SMBClient&) { ASSERT_TRUE(t->server_->setPassword("Other9pw")); },
       "Failed to create session for upload: ", "Permission denied"},
      {"share missing",
       [](SMBTest* t, SMBClient& c) {
         SMBConfig cfg = t->goodConfig();
         cfg.Share = "nosuch";
         cfg.Password = "********";
         EXPECT_FALSE(c.UpdateConfig(cfg));
       },
       "Failed to mount share 'nosuch': ", "Mount failed: "},
      {"server accepts and never answers",
       [&](SMBTest* t, SMBClient& c) {
         SMBConfig cfg = t->goodConfig();
         cfg.Port = silent.port();
         cfg.Password = "********";  // stays connected: no restart
         EXPECT_FALSE(c.UpdateConfig(cfg));
       },
       "Failed to create session for upload: ", "Connection timed out"},
      {"a directory in the file's place",
       [](SMBTest* t, SMBClient&) { fs::create_directories(t->share("channel1/f.wav")); },
       "Failed to create remote file: ", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Undoes the previous case: the first one stopped the server and the second changed the
    // password, which the next line restores before connecting. For a server that is still
    // running, start must simply succeed.
    if (!server_->start()) FAIL() << "smbd restart failed";
    server_->setPassword(SambaServer::kPassword);
    client_ = std::make_unique<SMBClient>([this] { return db_.get(); });
    connect();
    const std::string content = bytes(200000, 5);
    const std::string local = recording("channel1", "f.wav", content);
    tc.breakIt(this, *client_);
    client_->waitForTasks();
    // The client must still count as connected although its server or settings are now broken.
    // Otherwise the upload would be refused at the outset and the intended failure never reached.
    ASSERT_TRUE(client_->IsConnected());
    clearLog();

    const auto t0 = std::chrono::steady_clock::now();
    uploadCompletedRecordingWith(*client_, "f.wav", local, "channel1");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);

    EXPECT_TRUE(sameBytes(testing::readFile(local), content)) << "the local file must stay";
    const auto queued = client_->retryItems();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].LocalPath, local);
    // The failed first upload is not a retry, so the file still has its full number of attempts.
    EXPECT_EQ(queued[0].Attempts, 0);
    EXPECT_EQ(countContaining("❌ Не удалось загрузить файл на SMB: "), 1);
    if (!tc.logPrefix.empty()) {
      EXPECT_EQ(countContaining(tc.logPrefix), 1);
    }
    const auto r = row("channel1", "f.wav");
    EXPECT_FALSE(r.SMBUploaded);
    EXPECT_FALSE(r.SMBError.empty());
    if (!tc.storedPrefix.empty()) {
      EXPECT_EQ(r.SMBError.rfind(tc.storedPrefix, 0), 0u) << r.SMBError;
    }

    // The next case uses the same names again. What lies on the share, above all the directory in
    // the file's place, the local file and the row must go, or row() could return this case's
    // result.
    fs::remove_all(server_->shareDir() + "/channel1");
    fs::remove_all(tmp_ + "/recordings/channel1");
    EXPECT_FALSE(db_->DeleteRecording(r.ID));
  }
}

// Every request after the connect is bounded: a server that stops answering in the middle of the
// transfer fails the upload instead of holding the recorder, and the file stays.
TEST_F(SMBTest, ServerGoingSilentMidTransferTimesOut) {
  connect();
  // 96 MiB, large enough to leave time for freezing the server while data is still being sent.
  const std::string content = bytes(96 * 1024 * 1024, 11);
  const std::string local = recording("channel1", "big.wav", content);
  std::atomic<bool> frozen{false};
  std::thread watcher;
  setHook([&](const std::string& line) {
    if (line.rfind("Uploading file to SMB: ", 0) != 0) return;
    // The hook runs in the thread that uploads. Waiting there would hold up the very transfer
    // being watched, so a separate thread does it.
    watcher = std::thread([&] {
      // Freeze once the first megabytes have arrived.
      waitFor([&] {
        std::error_code ec;
        return fs::file_size(share("channel1/big.wav"), ec) >= 4u * 1024 * 1024;
      });
      server_->freeze();
      frozen = true;
    });
  });
  const auto t0 = std::chrono::steady_clock::now();
  uploadCompletedRecordingWith(*client_, "big.wav", local, "channel1");
  const auto took = std::chrono::steady_clock::now() - t0;
  setHook(nullptr);
  // Joined before the thaw: a watcher still running could otherwise freeze the server after it had
  // been woken. Clearing the hook first makes sure no new watcher can start.
  if (watcher.joinable()) watcher.join();
  server_->thaw();
  // A freeze that came only after the last byte (a slow watcher on a busy machine) tests nothing.
  if (!frozen || countContaining("✅ File uploaded successfully: ") > 0) {
    GTEST_SKIP() << "the transfer ended before the server could be frozen";
  }
  EXPECT_LT(took, 60s);
  // Which step notices the silence depends on how much was in flight at the freeze, so any of the
  // three may report it, but exactly one must.
  EXPECT_EQ(countContaining("Failed to copy file data: ") + countContaining("Failed to close remote file: ") +
                countContaining("Failed to verify uploaded file: "),
            1);
  EXPECT_TRUE(testing::fileExists(local));
  EXPECT_EQ(client_->retryItems().size(), 1u);
  // Stop does not hang on the frozen-then-thawed server either.
  EXPECT_FALSE(client_->Stop());
}

// An IPv6 literal, bare or in brackets, reaches the server (libsmbclient takes it in its
// ipv6-literal.net form).
TEST_F(SMBTest, IPv6LiteralServer) {
  SambaServer v6(true);
  ASSERT_TRUE(v6.start());
  // Tries a plain TCP connection first, so a machine without IPv6 loopback skips the test instead
  // of failing it.
  if (base::Error probe = dialTCP("::1", v6.port(), 2000ms)) GTEST_SKIP() << "no ::1 here: " << probe.str();
  for (const std::string server : {"::1", "[::1]"}) {
    SCOPED_TRACE(server);
    client_ = std::make_unique<SMBClient>([this] { return db_.get(); });
    SMBConfig c = goodConfig();
    c.Server = server;
    // goodConfig fills in the port of the fixture's own server, so it has to be replaced by that
    // of the IPv6 one.
    c.Port = v6.port();
    connect(c);
    // Both spellings must be logged with one pair of brackets, which keeps the address apart from
    // the port.
    EXPECT_EQ(countContaining("connecting to [::1]:" + std::to_string(v6.port())), 1);
    clearLog();
    const std::string local = recording("v6", "f.wav", "over IPv6");
    ASSERT_FALSE(client_->UploadFile(local, "v6", "f.wav"));
    EXPECT_EQ(testing::readFile(v6.shareDir() + "/v6/f.wav"), "over IPv6");
    fs::remove_all(v6.shareDir() + "/v6");
  }
}

// ---- the recording-completed callback ----

TEST_F(SMBTest, CompletedRecordingIsUploadedThenDeletedLocally) {
  connect();
  const std::string content = bytes(123457, 7);
  const std::string local = recording("channel1", "done.wav", content);
  // Unlike UploadFile, this callback removes the local file, and only after the upload succeeded;
  // that is why the share's content is compared as well.
  uploadCompletedRecordingWith(*client_, "done.wav", local, "channel1");
  EXPECT_TRUE(sameBytes(testing::readFile(share("channel1/done.wav")), content));
  EXPECT_FALSE(testing::fileExists(local));
  EXPECT_TRUE(client_->retryItems().empty());
  EXPECT_TRUE(row("channel1", "done.wav").SMBUploaded);
  EXPECT_EQ(countLines("SMB client connected, uploading..."), 1);
  EXPECT_EQ(countLines("✅ Файл успешно загружен на SMB: done.wav"), 1);
  EXPECT_EQ(countLines("Локальный файл удален: " + local), 1);
}

TEST_F(SMBTest, CompletedRecordingWhileDisconnectedIsQueued) {
  // The client was never connected in this test, so the callback has to queue the file without
  // trying an upload.
  const std::string local = recording("channel1", "later.wav", "abc");
  uploadCompletedRecordingWith(*client_, "later.wav", local, "channel1");
  EXPECT_EQ(countLines("⚠️ SMB клиент не подключен"), 1);
  EXPECT_TRUE(testing::fileExists(local));
  ASSERT_EQ(client_->retryItems().size(), 1u);
  EXPECT_EQ(countLines("File added to retry queue: " + local + " -> channel1/later.wav"), 1);
  const auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), "INFO SMB Добавлен в очередь повторных попыток | Файл: later.wav | Папка: channel1");
}

// ---- the retry queue ----

TEST_F(SMBTest, QueueingAgainResetsTheCount) {
  connect();
  const std::string local = recording("channel1", "r.wav", "abc");
  client_->AddToRetry(local, "channel1", "r.wav");
  // Stopping the server does not change the client's own state: it still counts as connected, so
  // the pass makes a real attempt and the count rises to 1.
  server_->stop();
  client_->processRetryPass();
  ASSERT_EQ(client_->retryItems().size(), 1u);
  EXPECT_EQ(client_->retryItems()[0].Attempts, 1);
  client_->AddToRetry(local, "channel1", "r.wav");
  // The queue is keyed by local path, so adding the file again replaces its entry instead of
  // creating a second one.
  ASSERT_EQ(client_->retryItems().size(), 1u);
  EXPECT_EQ(client_->retryItems()[0].Attempts, 0);
}

TEST_F(SMBTest, AFileIsRetriedAtMostFiveTimesAndStaysLocal) {
  connect();
  const std::string local = recording("channel1", "bad.wav", "abc");
  client_->AddToRetry(local, "channel1", "bad.wav");
  server_->stop();
  // The fifth failure both counts as an attempt and drops the file from the queue within the same
  // pass, so no sixth pass is needed to give up.
  for (int pass = 1; pass <= 5; ++pass) {
    client_->processRetryPass();
    EXPECT_EQ(countLines("Retry attempt " + std::to_string(pass) + " for file " + local), 1);
  }
  EXPECT_TRUE(client_->retryItems().empty());
  EXPECT_EQ(countLines("Max retry attempts reached for " + local + ", giving up"), 1);
  EXPECT_EQ(countContaining("Retry failed for " + local + ": "), 5);
  client_->processRetryPass();
  EXPECT_EQ(countContaining("Retry attempt 6"), 0);
  EXPECT_TRUE(testing::fileExists(local));

  // The complete list in order. A failed retry adds no event of its own: there is one per attempt
  // and a single ERROR at the end.
  const std::vector<std::string> want = {
      "INFO SMB Добавлен в очередь повторных попыток | Файл: bad.wav | Папка: channel1",
      "INFO SMB Повторная попытка отправки (попытка 1) | Файл: bad.wav",
      "INFO SMB Повторная попытка отправки (попытка 2) | Файл: bad.wav",
      "INFO SMB Повторная попытка отправки (попытка 3) | Файл: bad.wav",
      "INFO SMB Повторная попытка отправки (попытка 4) | Файл: bad.wav",
      "INFO SMB Повторная попытка отправки (попытка 5) | Файл: bad.wav",
      "ERROR SMB Превышено максимальное количество попыток | Файл: bad.wav",
  };
  EXPECT_EQ(events(), want);
}

TEST_F(SMBTest, PassesWhileDisconnectedCostNoAttempt) {
  const std::string local = recording("channel1", "w.wav", "abc");
  client_->AddToRetry(local, "channel1", "w.wav");
  // Seven passes, more than the five attempts allowed: if a pass without a connection cost an
  // attempt, the file would be gone by now.
  for (int i = 0; i < 7; ++i) client_->processRetryPass();
  ASSERT_EQ(client_->retryItems().size(), 1u);
  EXPECT_EQ(client_->retryItems()[0].Attempts, 0);
  EXPECT_EQ(countLines("SMB not connected, skipping retry for " + local), 7);
}

TEST_F(SMBTest, AQueuedFileDeletedLocallyLeavesTheQueue) {
  connect();
  const std::string local = recording("channel1", "del.wav", "abc");
  client_->AddToRetry(local, "channel1", "del.wav");
  // Deleted while the client is connected and the server is up, so the file leaves the queue
  // because it is missing, not because an upload failed.
  fs::remove(local);
  client_->processRetryPass();
  EXPECT_TRUE(client_->retryItems().empty());
  EXPECT_EQ(countLines("File " + local + " no longer exists, removing from retry queue"), 1);
  EXPECT_EQ(events().back(), "INFO SMB Файл удален из очереди (не существует) | Файл: del.wav");
}

TEST_F(SMBTest, QueuedFilesAreUploadedOnceTheServerIsBack) {
  connect();
  server_->stop();
  std::vector<std::string> contents, locals;
  for (int i = 0; i < 3; ++i) {
    contents.push_back(bytes(70000 + i, 30 + i));
    const std::string name = "q" + std::to_string(i) + ".wav";
    locals.push_back(recording("channel2", name, contents.back()));
    uploadCompletedRecordingWith(*client_, name, locals.back(), "channel2");
  }
  ASSERT_EQ(client_->retryItems().size(), 3u);

  // ProcessRetryQueue does not return by itself, so it needs its own thread, and stopRetryWorker
  // has to come before the join or the join would wait forever.
  std::thread worker([&] { client_->ProcessRetryQueue(); });
  ASSERT_TRUE(server_->start());
  // Start is not called again after the server's return: the client stayed connected in its own
  // view, and the retried uploads reach the restarted server.
  EXPECT_TRUE(waitFor([&] { return client_->retryItems().empty(); }));
  client_->stopRetryWorker();
  worker.join();

  for (int i = 0; i < 3; ++i) {
    const std::string name = "q" + std::to_string(i) + ".wav";
    EXPECT_TRUE(sameBytes(testing::readFile(share("channel2/" + name)), contents[i]));
    // The worker keeps the local copy of what it uploaded.
    EXPECT_TRUE(testing::fileExists(locals[i]));
    EXPECT_TRUE(row("channel2", name).SMBUploaded);
    EXPECT_EQ(countLines("File " + locals[i] + " uploaded successfully on retry"), 1);
  }
  int results = 0;
  // rfind with position 0 tests for a prefix; the comparison adds 1 for each match, giving one
  // success event per file.
  for (const auto& e : events()) results += e.rfind("INFO SMB SMB отправка: УСПЕШНО | Файл: q", 0) == 0;
  EXPECT_EQ(results, 3);
}

// ---- start-up ----

TEST_F(SMBTest, StartUpFromSettings) {
  // Only the exact text "true" enables the client; "True" does not. A port that is not a number
  // falls back to 445, as an empty one does, while "0" is taken as it stands and makes the start
  // fail.
  struct Case {
    std::string enabled, port;
    int32_t wantPort;
    bool started;
  } cases[] = {
      {"true", "", 0, true},  // port filled in below
      {"True", "", 0, false}, {"false", "abc", 445, false}, {"", "", 445, false}, {"true", "0", 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("smb_enabled=" + tc.enabled + " smb_port=" + tc.port);
    clearLog();
    // Empty port and wantPort 0 together stand for the running server's port, known only now. The
    // fourth case is empty too but expects 445, so it is stored empty.
    const std::string port = tc.port.empty() && tc.wantPort == 0 ? std::to_string(server_->port()) : tc.port;
    ASSERT_FALSE(db_->SetSetting("smb_enabled", tc.enabled));
    ASSERT_FALSE(db_->SetSetting("smb_auto_start", "true"));
    ASSERT_FALSE(db_->SetSetting("smb_server", "127.0.0.1"));
    ASSERT_FALSE(db_->SetSetting("smb_port", port));
    ASSERT_FALSE(db_->SetSetting("smb_share", "rec"));
    ASSERT_FALSE(db_->SetSetting("smb_workgroup", "WG"));
    ASSERT_FALSE(db_->SetSetting("smb_username", "root"));
    ASSERT_FALSE(db_->SetSetting("smb_password", SambaServer::kPassword));
    ASSERT_FALSE(db_->SetSetting("smb_base_path", "base"));
    client_ = std::make_unique<SMBClient>([this] { return db_.get(); });
    const std::string local = recording("channel1", "s.wav", "abc");
    // Queued before start-up so that the retry worker has something to report in each case.
    client_->AddToRetry(local, "channel1", "s.wav");

    bool installed = false;
    // The callback must be invoked in disabled cases as well, which `installed` checks.
    setUpWith(*db_, *client_, [&] { installed = true; });
    client_->waitForTasks();
    EXPECT_TRUE(installed);
    const SMBConfig got = client_->GetConfig();
    EXPECT_EQ(got.Enabled, tc.enabled == "true");
    EXPECT_TRUE(got.AutoStart);
    EXPECT_EQ(got.Workgroup, "WG");
    EXPECT_EQ(got.BasePath, "base");
    EXPECT_EQ(got.Password, "********");
    // Leaves out the cases that use the server's changing port. The case with port "0" is still
    // checked, since its text is not empty.
    if (tc.wantPort != 0 || !tc.port.empty()) {
      EXPECT_EQ(got.Port, tc.wantPort);
    }
    EXPECT_EQ(countLines("Запуск SMB клиента..."), tc.started ? 1 : 0);
    if (tc.port == "0") {
      EXPECT_FALSE(client_->IsConnected());
      EXPECT_GE(countContaining("Предупреждение: Не удалось запустить SMB клиент: "), 1);
    } else {
      EXPECT_EQ(client_->IsConnected(), tc.started);
    }
    // The retry worker runs in every case.
    EXPECT_TRUE(waitFor([&] {
      // Which message appears depends on the case: a connected client uploads the queued file, a
      // disconnected one skips it. Either shows that the worker made a pass.
      return countContaining("skipping retry for " + local) > 0 ||
             countContaining("uploaded successfully on retry") > 0;
    }));
    // The worker is stopped before its client is destroyed and before the next case begins, so it
    // cannot add lines to that case's log.
    client_->stopRetryWorker();
    client_.reset();
    // The connected case has uploaded the queued file below "base"; removing it gives the next
    // case a clean share.
    fs::remove_all(server_->shareDir() + "/base");
  }
}

}  // namespace
}  // namespace sonarch::smb
