// The program's entry: builds every process-wide service in a fixed order, wires them together and
// waits until the shutdown task ends the process. Start-up steps and shutdown steps are each one line
// below; a subsystem joins the sequence by adding its line at the marked place.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/bcrypt.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/log.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/profile.h"
#include "optimization/timings.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"
#include "recorder/startup.h"
#include "recorder/state_checker.h"
#include "recorder/video_mixer.h"
#include "server/handlers/live.h"
#include "server/handlers/routes.h"
#include "server/server.h"
#include "smb/smb_client.h"
#include "smb/smb_startup.h"
#include "vpn/openvpn_client.h"
#include "vpn/vpn_manager.h"
#include "vpn/wireguard_client.h"

namespace sonarch {
namespace {

using base::Error;
using base::Logf;

constexpr const char* kAdminPasswordEnv = "SONARCH_ADMIN_PASSWORD";
constexpr const char* kInitialPasswordFile = "data/initial_admin_password";
constexpr size_t kGeneratedPasswordLength = 24;
constexpr const char* kDefaultRecordingsDir = "recordings";
constexpr const char* kListenAddress = "http://localhost:80";

// What start-up builds and the shutdown task reaches. Later subsystems add their handles here (the
// recorder from its step; the server's holder before the signal task starts, so a signal that comes
// before the server exists finds a holder to shut down).
struct App {
  database::DB* db = nullptr;
  std::string recordingsDir;
  std::shared_ptr<recorder::Recorder> recorder;
};

// SIGINT, SIGTERM and SIGQUIT are blocked in every thread from the first line of main on (threads
// inherit the mask), so only the shutdown task's sigwaitinfo ever receives them.
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

void wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Writes a generated password into a new file only this user can read. The file must not exist yet:
// an existing one is left alone, so no password is ever set that nobody can read back.
Error writeInitialPasswordFile(const std::string& password) {
  const std::string text = password + "\n";
  base::NewFileOptions opts;
  opts.sync = true;
  opts.syncOp = "fsync";
  opts.checkClose = false;
  Error err = base::WriteNewFile(kInitialPasswordFile, text, 0600, opts);
  explicit_bzero(const_cast<char*>(text.data()), text.size());
  return err;
}

// Creates the administrator account "admin" when the account table was read and is empty. Its password
// is the installation's: SONARCH_ADMIN_PASSWORD, else a generated one that only the file
// data/initial_admin_password receives. Neither ever reaches a log, the event log or the store.
void loadUsersFromDB(database::DB* db) {
  auto users = db->GetAllUsers();
  if (!users) {
    Logf("Error loading users from DB: {}", users.error());
    return;
  }
  if (!users->empty()) return;

  const char* fromEnv = std::getenv(kAdminPasswordEnv);
  const bool generated = fromEnv == nullptr || *fromEnv == '\0';
  std::string password = generated ? base::RandomPassword(kGeneratedPasswordLength) : std::string(fromEnv);
  auto hash = base::BcryptHash(password, 10);
  if (!hash) {
    wipe(password);
    Logf("Error hashing admin password: {}", hash.error());
    return;
  }
  if (generated) {
    const Error err = writeInitialPasswordFile(password);
    wipe(password);
    if (err) {
      Logf("Error writing initial admin password: {}; admin user not created (set {} or remove the file)", err,
           kAdminPasswordEnv);
      return;
    }
  }
  wipe(password);

  database::UserDB admin;
  admin.Username = "admin";
  admin.PasswordHash = *hash;
  admin.Role = "admin";
  admin.CreatedAt = base::Now();
  if (const Error err = db->SaveUser(admin)) {
    Logf("Error saving admin user: {}", err);
    if (generated) ::unlink(kInitialPasswordFile);  // ours, and now without an account behind it
    return;
  }
  Logf("Default admin user created");
  if (generated) Logf("Initial admin password written to {}", kInitialPasswordFile);
}

// The recordings directory from "recordings_dir" ("recordings" when empty or unreadable), created with
// its parents. Failing to create it ends the process.
std::string prepareRecordingsDir(database::DB* db) {
  auto stored = db->GetSetting("recordings_dir");
  std::string dir = stored ? *stored : std::string();
  if (dir.empty()) {
    dir = kDefaultRecordingsDir;
    if (const Error err = db->SetSetting("recordings_dir", dir)) {
      Logf("Warning: Failed to save recordings_dir to DB: {}", err);
    }
  }
  if (const Error err = base::MkdirAll(dir)) base::Fatalf("Не удалось создать папку для записей:{}", err);
  Logf("Папка для записей: {}", dir);
  return dir;
}

// The shutdown sequence after its first line, one step per line, each returning before the next.
std::vector<std::function<void()>> shutdownSteps(App& app) {
  return {
      // 2. recorder: from here on nothing starts; every channel's current recording flag becomes its
      //    desired state
      [&app] {
        recorder::BeginShutdown();
        if (app.recorder) app.recorder->SaveAllStates();
      },
      // 3.
      [] { recorder::GetStateChecker()->Stop(); },
      // 4. completes files; desired states stay (through the recorder handed over by SetRecorder)
      [] { server::stopAllRecordings(); },
      //    then every video mix (its file completed; none starts after the shutdown began)
      [] { recorder::GetVideoMixer()->StopAllMixes(); },
      // 5.
      [] { base::IgnoreError(smb::GetSMBClient()->Stop(), "the shutdown goes on whatever a client says"); },
      [] { base::IgnoreError(vpn::GetOpenVPNClient()->Stop(), "the shutdown goes on whatever a client says"); },
      [] { base::IgnoreError(vpn::GetWireGuardClient()->Stop(), "the shutdown goes on whatever a client says"); },
      [] { vpn::GetVPNManager()->StopAll(); },
      // 6. The HTTP listener, waiting at most shutdownGrace for open requests; outcome ignored. Before the
      //    server exists this marks it so that it never starts listening.
      [] { (void)server::ShutdownProcessServer(); },
      // 7. Live streams still open after the listener's grace: their programs end before the process.
      [] { handlers::StopLiveStreams(); },
  };
}

// The shutdown task: the first of SIGINT, SIGTERM and SIGQUIT runs the sequence once and ends the
// process; later signals stay pending in the blocked mask and change nothing.
[[noreturn]] void shutdownOnSignal(App& app) {
  const sigset_t set = shutdownSignals();
  siginfo_t info;
  while (sigwaitinfo(&set, &info) < 0) {
    // Only EINTR can end the wait early; keep waiting.
  }
  Logf("Получен сигнал завершения, сохраняем состояния каналов...");
  for (auto& step : shutdownSteps(app)) step();
  Logf("Завершаем работу...");
  _exit(0);
}

void logBanner(const App& app) {
  using namespace std::chrono;
  base::LogLine("");
  Logf("🌐 HTTP сервер запущен на {}", kListenAddress);
  Logf("📝 Логин: admin");
  Logf("📁 Папка записей: {}", app.recordingsDir);
  Logf("🔄 Проверка состояния каналов: каждые {} секунд", recorder::GetStateChecker()->GetCheckInterval());
  Logf("🏗️ Архитектура: {}", optimization::GetProfile().Architecture);
  base::LogLine("");
}

// Before any thread exists; the process's one allocator setting. A fixed mmap threshold keeps every big
// buffer (upload buffers, request bodies of up to a mebibyte) in a mapping of its own that goes back to
// the system when freed (glibc otherwise raises the threshold after the first such free, and later big
// buffers stay resident in the arenas). Smaller buffers freed at the top of the heap (reply bodies just
// under the threshold, built and dropped on every request) stay there up to the trim threshold instead
// of being handed back at each free and faulted in again by the next request; that holds a few MiB at
// most, never the big buffers, which are not in the heap. Two arenas serve the many short-lived threads
// (capture, stop, upload, connections), whose leftovers otherwise pile up in one arena per thread.
void tuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
}

int run() {
  // Before any thread exists: the mask is inherited by every thread started from here on.
  const sigset_t signals = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  tuneAllocator();

  static App app;  // lives until _exit; the shutdown task reads it

  // 1. Platform profile (logged on first use) and the processor limit.
  optimization::GetProfile();
  optimization::OptimizeProcessors();
  // 2. Event log.
  logger::Init("logs.json", optimization::GetTimings().eventLogMaxEntries);
  // 3. Store; a failure ends the process with status 1.
  app.db = database::GetDB();
  // 4. Default settings wherever the stored value is empty.
  if (const Error err = app.db->InitDefaultSettings()) Logf("Warning: Failed to init default settings: {}", err);
  // 5. Administrator account on an empty account table.
  loadUsersFromDB(app.db);
  // 6. Recordings directory; a failure ends the process with status 1.
  app.recordingsDir = prepareRecordingsDir(app.db);
  // 7.-12. Devices, Recorder, default channels, hand-over, restoreChannelsState, state checker.
  app.recorder = recorder::StartEngine(app.recordingsDir);
  server::SetRecorder(app.recorder);
  // 13.-16. SMB uploader: configuration, recording-completed callback, start, retry worker.
  smb::SetUpAtStartup([] { recorder::SetRecordingCompletedCallback(smb::uploadCompletedRecording); });
  //     The files that the last run left open, completed before the Recorder was built, reach the hook now.
  recorder::HandOverRecoveredFiles();
  // 17. VPN: each client restores its own tunnel after an unclean end; the manager starts nothing.
  vpn::GetOpenVPNClient()->RestoreState();
  vpn::GetWireGuardClient()->LoadFromDB();
  vpn::GetVPNManager()->Init();
  // (The server holder is process-wide: a signal before NewServer makes the later Run return at once.)

  // 18. The shutdown task.
  std::thread shutdownTask([] { shutdownOnSignal(app); });

  // 19. Server and routes.
  auto httpServer = server::NewServer(app.recordingsDir);
  httpServer->SetupRoutes();
  handlers::RegisterRoutes(*httpServer);
  // 20. Banner.
  logBanner(app);
  // 21. Run the server; after an orderly shutdown it returns without error and we wait below.
  if (const Error err = httpServer->Run()) base::Fatalf("Server error:{}", err.message());

  // The process ends only through the shutdown task (_exit(0)); this join never returns.
  shutdownTask.join();
  return 0;
}

}  // namespace
}  // namespace sonarch

int main() { return sonarch::run(); }
