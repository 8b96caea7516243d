#include "smb/smb_client.h"

#include <aio.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/vformat.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "smb/smb_conn.h"
#include "smb/smb_path.h"

namespace sonarch::smb {

using base::Error;
using base::EscapeForLog;
using base::Logf;

namespace {

// libsmbclient keeps one write in flight; writes of up to 4 MiB (two buffers per upload, one being
// read ahead) keep the transfer of a large file as fast as smbclient's pipelined put.
constexpr size_t kCopyChunk = 4 << 20;

// The copy buffers of one upload: mapped for it and unmapped after it, and no larger than the file
// needs. Taken from the allocator instead, buffers this size end up (once glibc has raised its mmap
// threshold past them) in the arenas of the short-lived upload threads and stay resident there.
class CopyBuffers {
 public:
  explicit CopyBuffers(size_t chunk) : chunk_(chunk) {
    void* p = ::mmap(nullptr, 2 * chunk_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not null, so it is turned into nullptr here for ok() and the destructor to
    // test.
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~CopyBuffers() {
    if (base_ != nullptr) ::munmap(base_, 2 * chunk_);
  }
  CopyBuffers(const CopyBuffers&) = delete;
  CopyBuffers& operator=(const CopyBuffers&) = delete;

  bool ok() const { return base_ != nullptr; }
  size_t chunk() const { return chunk_; }
  // The two slots share one mapping: slot 0 starts at its base, slot 1 one chunk further on.
  char* slot(int n) const { return base_ + static_cast<size_t>(n) * chunk_; }

  // A chunk for a file of `size` bytes: the whole file rounded up to pages (so that one read takes
  // it and the next one sees its end), at most kCopyChunk.
  static size_t chunkFor(int64_t size) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Covers an empty file, as a mapping of length 0 would fail, and keeps negative values away
    // from the unsigned cast below.
    if (size <= 0) return page;
    if (static_cast<uint64_t>(size) >= kCopyChunk) return kCopyChunk;
    // With 4096-byte pages, 5000 bytes give (5000 + 4095) / 4096 = 2 pages, so a chunk of 8192.
    return (static_cast<size_t>(size) + page - 1) / page * page;
  }

 private:
  size_t chunk_;
  char* base_ = nullptr;
};

// Streams the local file into the open remote file. The next chunk is read (POSIX AIO) while the
// current one is on its way to the server, so the local read costs no time of its own.
Error streamFile(int fd, const std::string& localPath, Connection& conn, int64_t& copied) {
  struct stat st {};
  // The size found here only sets the buffers. The copy ends at a read of 0 bytes, so a file that
  // has grown since is still read to its end. If fstat fails, full-size chunks are used.
  const CopyBuffers bufs(CopyBuffers::chunkFor(::fstat(fd, &st) == 0 ? st.st_size : kCopyChunk));
  if (!bufs.ok()) return base::Errorf("read {}: {}", localPath, errnoText(errno));
  // The one control block is reused for each read, so a read that was started must be finished
  // before the next begins.
  aiocb cb{};
  auto startRead = [&](int slot, off_t offset) {
    cb = aiocb{};
    cb.aio_fildes = fd;
    cb.aio_buf = bufs.slot(slot);
    cb.aio_nbytes = bufs.chunk();
    cb.aio_offset = offset;
    return ::aio_read(&cb) == 0;
  };
  // The read in flight, its length or -1 with errno set.
  auto finishRead = [&]() -> ssize_t {
    const aiocb* list[1] = {&cb};
    int state;
    while ((state = ::aio_error(&cb)) == EINPROGRESS) ::aio_suspend(list, 1, nullptr);
    // aio_return may be called once per request, and only after aio_error has stopped reporting
    // EINPROGRESS.
    const ssize_t n = ::aio_return(&cb);
    // POSIX AIO hands the error over through aio_error, so it is moved into errno, where readError
    // looks.
    if (n < 0) errno = state;
    return n;
  };
  auto readError = [&] { return base::Errorf("read {}: {}", localPath, errnoText(errno)); };

  int slot = 0;
  if (!startRead(slot, 0)) return readError();
  for (;;) {
    const ssize_t n = finishRead();
    if (n < 0) return readError();
    // End of file is the only way out with success; an empty file arrives here on the first pass
    // without a write.
    if (n == 0) return Error();
    const int current = slot;
    slot ^= 1;
    // copied does not include the current chunk yet, hence + n. A 10 MiB file is read at 0, 4, 8
    // and 10 MiB, the last read returning 0. Using n instead of the chunk size keeps the offset
    // right after a short read.
    const bool ahead = startRead(slot, static_cast<off_t>(copied + n));
    const Error werr = conn.WriteAll(bufs.slot(current), static_cast<size_t>(n));
    if (werr || !ahead) {
      if (ahead) finishRead();  // never leave a read running into a buffer that goes away
      return werr ? werr : readError();
    }
    // Counted only after the whole chunk was written, so copied never runs ahead of what went to
    // the server.
    copied += n;
  }
}

// libsmbclient answers a tree connect to a missing share with one of these.
bool isMountErrno(int err) { return err == ENOENT || err == ENODEV || err == ENXIO; }

}  // namespace

SMBClient::SMBClient(StoreGetter store) : store_(std::move(store)) {
  // The default getter is called at each status update, so the database is looked up afresh
  // instead of being held from construction.
  if (!store_) store_ = [] { return database::GetDB(); };
}

// Detached threads use this object, so it must not go away before both counters reach zero.
// quitting_ cuts pauses short and turns new tasks away; a running upload is waited for.
SMBClient::~SMBClient() {
  std::unique_lock<std::mutex> lock(lifeMu_);
  quitting_ = true;
  workerStop_ = true;
  lifeCv_.notify_all();
  lifeCv_.wait(lock, [&] { return tasks_ == 0 && workers_ == 0; });
}

bool SMBClient::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(lifeMu_);
  // True after the full time, false when the client is being destroyed, so callers go on only on
  // true.
  return !lifeCv_.wait_for(lock, d, [&] { return quitting_; });
}

void SMBClient::runTask(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(lifeMu_);
    if (quitting_) return;
    ++tasks_;
  }
  auto done = [this] {
    std::lock_guard<std::mutex> lock(lifeMu_);
    --tasks_;
    lifeCv_.notify_all();
  };
  if (!base::SpawnDetached([fn = std::move(fn), done] {
        fn();
        done();
      })) {
    Logf("Cannot start a background task");
    done();
  }
}

void SMBClient::waitForTasks() {
  std::unique_lock<std::mutex> lock(lifeMu_);
  // Counts follow-up tasks only; a running retry worker does not hold this up.
  lifeCv_.wait(lock, [&] { return tasks_ == 0; });
}

Error SMBClient::Start() {
  // Held through the dial and the login, so IsConnected(), uploads and configuration changes wait
  // until the attempt has ended.
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Being disabled or already connected is no error, while a missing server, user or share is.
  if (!Enabled) {
    Logf("SMB client is disabled, not starting");
    return Error();
  }
  if (connected_) {
    Logf("SMB client already connected");
    return Error();
  }
  if (Server.empty()) {
    Logf("SMB server not configured, skipping start");
    return Error("SMB server not configured");
  }
  if (Username.empty()) {
    Logf("SMB username not configured, skipping start");
    return Error("SMB username not configured");
  }
  if (Share.empty()) {
    Logf("SMB share not configured, skipping start");
    return Error("SMB share not configured");
  }
  const std::string address = formatAddress(Server, Port);
  Logf("Starting SMB client, connecting to {}, share: {}", EscapeForLog(address), EscapeForLog(Share));

  const auto& timings = optimization::GetTimings();
  auto host = urlHost(Server);
  // A server name that urlHost() rejects ends here without a dial; its error takes the place of
  // the dial's result.
  Error err = host ? dialTCP(Server, Port, timings.smbConnectTimeout) : host.error();
  if (err) {
    Logf("Failed to connect to SMB server: {}", EscapeForLog(err.message()));
    return err;
  }
  auto conn = Connection::Create(Port, {Username, Password}, timings.smbRequestTimeout);
  // The URL names no share, so this login does not test Share. A wrong share shows up at the first
  // upload.
  err = conn ? (*conn)->Login("smb://" + *host + "/") : conn.error();
  if (err) {
    Logf("Failed to create SMB session: {}", EscapeForLog(err.message()));
    return err;
  }
  // Reached only after a successful login, so connected_ is never set without a session.
  session_ = std::move(*conn);
  connected_ = true;
  Logf("✅ SMB client connected successfully to {}, share: {}", EscapeForLog(address), EscapeForLog(Share));
  return Error();
}

Error SMBClient::Stop() {
  // The exclusive lock waits for running uploads, which hold mu_ shared until they finish.
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (connected_) {
    session_.reset();  // logs the session off and closes its connection
    connected_ = false;
    Logf("SMB client stopped");
  }
  return Error();
}

bool SMBClient::IsConnected() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // Enabled counts as well: after UpdateConfig() switches it off, uploads are refused even before
  // the stop task has run.
  return connected_ && Enabled;
}

SMBConfig SMBClient::GetConfig() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  SMBConfig c;
  c.Enabled = Enabled;
  c.Server = Server;
  c.Port = Port;
  c.Username = Username;
  // The real password is not handed out. UpdateConfig() recognises this mask and keeps the stored
  // password when it comes back.
  c.Password = kMaskedPassword;
  c.Share = Share;
  c.Workgroup = Workgroup;
  c.BasePath = BasePath;
  c.AutoStart = AutoStart;
  return c;
}

Error SMBClient::UpdateConfig(const SMBConfig& config) {
  enum class FollowUp { None, Restart, Start, Stop } followUp = FollowUp::None;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    const bool oldEnabled = Enabled;
    const bool wasConnected = connected_;

    Enabled = config.Enabled;
    Server = config.Server;
    Port = config.Port;
    BasePath = config.BasePath;
    AutoStart = config.AutoStart;
    if (!config.Password.empty() && config.Password != kMaskedPassword) Password = config.Password;
    if (!config.Share.empty()) Share = config.Share;
    if (!config.Workgroup.empty()) Workgroup = config.Workgroup;
    if (!config.Username.empty()) Username = config.Username;

    if (wasConnected && (Enabled != oldEnabled || config.Password != kMaskedPassword)) {
      followUp = FollowUp::Restart;
    } else if (Enabled && !wasConnected) {
      followUp = FollowUp::Start;
    } else if (!Enabled && wasConnected) {
      followUp = FollowUp::Stop;
    }
  }
  switch (followUp) {
    case FollowUp::Restart:
      runTask([this] {
        base::IgnoreError(Stop(), "stopping cannot fail");
        bool enabled;
        {
          std::shared_lock<std::shared_mutex> lock(mu_);
          enabled = Enabled;
        }
        if (enabled && pause(optimization::GetTimings().smbRestartPause))
          base::IgnoreError(Start(), "a start logs its own failure");
      });
      break;
    case FollowUp::Start:
      runTask([this] { base::IgnoreError(Start(), "a start logs its own failure"); });
      break;
    case FollowUp::Stop:
      runTask([this] { base::IgnoreError(Stop(), "stopping cannot fail"); });
      break;
    case FollowUp::None:
      break;
  }
  return Error();
}

Error SMBClient::UploadFile(const std::string& localPath, const std::string& remoteFolder,
                            const std::string& filename) {
  if (!IsConnected()) {
    Logf("SMB client not connected, cannot upload {}", EscapeForLog(localPath));
    return Error("SMB client not connected");
  }
  // Taken only after IsConnected() has released its own lock, since one thread must not lock a
  // shared_mutex twice. Held for the whole transfer, it lets uploads run side by side while Stop()
  // and UpdateConfig() wait.
  std::shared_lock<std::shared_mutex> lock(mu_);
  return uploadLocked(localPath, remoteFolder, filename);
}

Error SMBClient::uploadLocked(const std::string& localPath, const std::string& remoteFolder,
                              const std::string& filename) {
  std::unique_ptr<Connection> conn;
  base::UniqueFd localFd;
  // Whatever the outcome: the remote file, the local file, then the session and its connection.
  auto release = [&](Error result) {
    if (conn) base::IgnoreError(conn->CloseFile(), "the outcome is already decided");
    localFd.reset();
    conn.reset();
    return result;
  };
  // Every exit that has an outcome: its log line, the mark on the recording's row (uploaded when there
  // is no error; the error's own text unless another is given), then the release above.
  auto finish = [&](Error result, std::string_view logLine, const std::string* statusText = nullptr) {
    base::LogLine(logLine);
    updateRecordingStatus(localPath, !result, statusText ? *statusText : result.message());
    return release(std::move(result));
  };

  struct stat localStat {};
  if (::stat(localPath.c_str(), &localStat) != 0 && errno == ENOENT) {
    const std::string status = "file does not exist";
    return finish(base::Errorf("file does not exist: {}", localPath),
                  fmt::format("File does not exist: {}", EscapeForLog(localPath)), &status);
  }

  // The share-relative target, refused before any traffic when it would climb out of the base path.
  auto remoteDir = remoteDirectory(BasePath, remoteFolder);
  base::Result<std::string> remotePath = remoteDir ? remoteFilePath(*remoteDir, filename) : remoteDir.error();
  if (!remotePath) {
    return finish(remotePath.error(),
                  fmt::format("Refusing upload of {}: {}", EscapeForLog(localPath), remotePath.error().message()));
  }

  const auto& timings = optimization::GetTimings();
  const std::string address = formatAddress(Server, Port);
  Logf("Connecting to {} for upload, share: {}", EscapeForLog(address), EscapeForLog(Share));
  auto host = urlHost(Server);
  Error err = host ? dialTCP(Server, Port, timings.smbConnectTimeout) : host.error();
  if (err) return finish(err, fmt::format("Failed to connect for upload: {}", EscapeForLog(err.message())));

  auto created = Connection::Create(Port, {Username, Password}, timings.smbRequestTimeout);
  if (!created) {
    return finish(created.error(), fmt::format("Failed to create session for upload: {}", created.error().message()));
  }
  conn = std::move(*created);

  // libsmbclient sets up the session together with the share's tree connect, so both are checked
  // by one request; a missing share is told apart from a refused session by its errno.
  auto shareRoot = shareURL(Server, Share, "");
  Logf("Mounting share: {}", EscapeForLog(Share));
  auto rootStat = shareRoot ? conn->Stat(*shareRoot) : base::Result<struct stat>(shareRoot.error());
  if (!rootStat) {
    err = rootStat.error();
    if (shareRoot && isMountErrno(conn->lastErrno())) {
      const std::string status = "Mount failed: " + err.message();
      return finish(err, fmt::format("Failed to mount share '{}': {}", EscapeForLog(Share), err.message()), &status);
    }
    return finish(err, fmt::format("Failed to create session for upload: {}", err.message()));
  }

  for (const std::string& level : directoryLevels(*remoteDir)) {
    auto url = shareURL(Server, Share, level);
    if (!url) return release(url.error());  // not marked on the row
    if (conn->Stat(*url)) continue;
    Logf("Creating directory: {}", EscapeForLog(level));
    Error mk = conn->Mkdir(*url, 0755);
    // Another upload into the same folder (a second channel, the retry worker) may have created the
    // level since the look-up; a directory in place is what was wanted.
    if (mk && conn->lastErrno() == EEXIST) {
      auto now = conn->Stat(*url);
      if (now && S_ISDIR(now->st_mode)) continue;
    }
    if (mk) return finish(mk, fmt::format("Failed to create directory {}: {}", EscapeForLog(level), mk.message()));
  }

  Logf("Uploading file to SMB: {} -> //{}/{}/{}", EscapeForLog(localPath), EscapeForLog(Server), EscapeForLog(Share),
       EscapeForLog(*remotePath));
  localFd.reset(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!localFd) {
    err = base::Errorf("open {}: {}", localPath, errnoText(errno));
    return finish(err, fmt::format("Failed to open local file: {}", EscapeForLog(err.message())));
  }

  auto fileURL = shareURL(Server, Share, *remotePath);
  err = fileURL ? conn->CreateFile(*fileURL, 0666) : fileURL.error();
  if (err) return finish(err, fmt::format("Failed to create remote file: {}", err.message()));

  int64_t copied = 0;
  err = streamFile(localFd.get(), localPath, *conn, copied);
  if (err) return finish(err, fmt::format("Failed to copy file data: {}", EscapeForLog(err.message())));

  // The copy counts only once the server has accepted the close and holds every byte.
  if ((err = conn->CloseFile())) return finish(err, fmt::format("Failed to close remote file: {}", err.message()));
  struct stat after {};
  int64_t localSize = copied;
  if (::fstat(localFd.get(), &after) == 0) localSize = after.st_size;
  auto remoteStat = conn->Stat(*fileURL);
  if (!remoteStat) {
    err = base::Errorf("cannot check the remote file: {}", remoteStat.error().message());
  } else if (remoteStat->st_size != localSize || copied != localSize) {
    err = base::Errorf("remote file has {} bytes, local file {}", static_cast<int64_t>(remoteStat->st_size), localSize);
  }
  if (err) return finish(err, fmt::format("Failed to verify uploaded file: {}", err.message()));

  return finish(Error(), fmt::format("✅ File uploaded successfully: {}", EscapeForLog(*remotePath)));
}

void SMBClient::updateRecordingStatus(const std::string& localPath, bool uploaded, const std::string& errorText) {
  const std::vector<std::string_view> pieces = base::Split(localPath, "/");
  if (pieces.size() < 2) {
    Logf("Cannot parse file path: {}", EscapeForLog(localPath));
    return;
  }
  const std::string filename(pieces[pieces.size() - 1]);
  const std::string channelID(pieces[pieces.size() - 2]);
  database::DB* db = store_();
  if (db == nullptr) return;
  auto rows = db->GetRecordingsByChannel(channelID, 1000);
  if (!rows) {
    Logf("Error finding recording: {}", rows.error().message());
    return;
  }
  for (const auto& row : *rows) {
    if (row.Filename != filename) continue;
    if (Error err = db->UpdateRecordingSMBStatus(row.ID, uploaded, errorText)) {
      Logf("Error updating SMB status: {}", err.message());
    } else {
      Logf("Updated SMB status for recording {}: uploaded={}", EscapeForLog(filename), base::FormatBool(uploaded));
    }
    return;
  }
}

void SMBClient::AddToRetry(const std::string& localPath, const std::string& remoteFolder, const std::string& filename) {
  std::lock_guard<std::mutex> lock(retryMu_);
  retryQueue_[localPath] = RetryItem{localPath, remoteFolder, filename, 0};
  Logf("File added to retry queue: {} -> {}/{}", EscapeForLog(localPath), EscapeForLog(remoteFolder),
       EscapeForLog(filename));
  logger::Add("INFO", "SMB", "Добавлен в очередь повторных попыток | Файл: " + filename + " | Папка: " + remoteFolder);
}

// Hands out a copy, so that a pass can upload without holding retryMu_ and AddToRetry() need not
// wait for a transfer.
std::vector<RetryItem> SMBClient::retryItems() {
  std::lock_guard<std::mutex> lock(retryMu_);
  std::vector<RetryItem> items;
  for (const auto& [key, item] : retryQueue_) items.push_back(item);
  return items;
}

void SMBClient::ProcessRetryQueue() {
  {
    std::lock_guard<std::mutex> lock(lifeMu_);
    if (quitting_) return;
    ++workers_;  // so that a destroyed client (tests) waits for the worker to leave
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(lifeMu_);
      // The wait comes first, so a new worker makes its first pass one interval after starting. A
      // true result means stop or quit, not a timeout.
      if (lifeCv_.wait_for(lock, optimization::GetTimings().smbRetryInterval,
                           [&] { return workerStop_ || quitting_; })) {
        --workers_;
        lifeCv_.notify_all();
        return;
      }
    }
    // Runs without lifeMu_; a stop request made during a pass takes effect at the next wait.
    processRetryPass();
  }
}

void SMBClient::stopRetryWorker() {
  std::lock_guard<std::mutex> lock(lifeMu_);
  // The flag is not cleared in this code, so a worker started afterwards leaves at its first wait.
  workerStop_ = true;
  lifeCv_.notify_all();
}

void SMBClient::processRetryPass() {
  const std::vector<RetryItem> items = retryItems();
  for (const RetryItem& item : items) {
    // Checked for each item, since the connection may go during a pass. Skipped files stay queued
    // and use up no attempt.
    if (!IsConnected()) {
      Logf("SMB not connected, skipping retry for {}", EscapeForLog(item.LocalPath));
      continue;
    }
    struct stat st {};
    if (::stat(item.LocalPath.c_str(), &st) != 0 && errno == ENOENT) {
      Logf("File {} no longer exists, removing from retry queue", EscapeForLog(item.LocalPath));
      logger::Add("INFO", "SMB", "Файл удален из очереди (не существует) | Файл: " + item.Filename);
      std::lock_guard<std::mutex> lock(retryMu_);
      retryQueue_.erase(item.LocalPath);
      continue;
    }

    int attempts = 0;
    {
      std::lock_guard<std::mutex> lock(retryMu_);
      auto it = retryQueue_.find(item.LocalPath);
      // The copied list may be out of date; an entry removed since then is not uploaded.
      if (it == retryQueue_.end()) continue;
      // Counted in the queue's entry, not in the copy, so the number carries over to the next
      // pass. It goes up before the upload and so includes the current try.
      attempts = ++it->second.Attempts;
    }
    Logf("Retry attempt {} for file {}", attempts, EscapeForLog(item.LocalPath));
    logger::Add("INFO", "SMB",
                "Повторная попытка отправки (попытка " + std::to_string(attempts) + ") | Файл: " + item.Filename);

    // No lock of the queue is held here, so files can be added during the transfer.
    const Error err = UploadFile(item.LocalPath, item.RemoteFolder, item.Filename);
    if (err) {
      Logf("Retry failed for {}: {}", EscapeForLog(item.LocalPath), EscapeForLog(err.message()));
      // As the count includes this try, a file gets kMaxRetryAttempts uploads from the queue
      // before it is dropped.
      if (attempts >= kMaxRetryAttempts) {
        Logf("Max retry attempts reached for {}, giving up", EscapeForLog(item.LocalPath));
        logger::Add("ERROR", "SMB", "Превышено максимальное количество попыток | Файл: " + item.Filename);
        std::lock_guard<std::mutex> lock(retryMu_);
        // A file queued again meanwhile starts afresh and stays.
        auto it = retryQueue_.find(item.LocalPath);
        if (it != retryQueue_.end() && it->second.Attempts >= kMaxRetryAttempts) retryQueue_.erase(it);
      }
      continue;
    }
    Logf("File {} uploaded successfully on retry", EscapeForLog(item.LocalPath));
    logger::AddSMB(item.Filename, true, "");
    std::lock_guard<std::mutex> lock(retryMu_);
    retryQueue_.erase(item.LocalPath);
  }
}

SMBClient* GetSMBClient() {
  // Built on the first call, which C++ makes thread-safe for a local static. It is never deleted,
  // so its destructor, which would wait for the retry worker, does not run at exit.
  static SMBClient* client = new SMBClient();
  return client;
}

}  // namespace sonarch::smb
