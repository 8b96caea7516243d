#pragma once
// The SMB uploader: copies finished recordings to a directory on an SMB share, records the outcome on
// the recording's row in the store, and keeps an in-memory retry queue of files whose upload failed.
// One process-wide instance, reached through GetSMBClient.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace sonarch::database {
class DB;
}

namespace sonarch::smb {

class Connection;

struct SMBConfig {
  bool Enabled = false;
  std::string Server;
  int32_t Port = 445;
  std::string Username;
  std::string Password;
  std::string Share = "share";
  std::string Workgroup = "WORKGROUP";
  std::string BasePath;
  bool AutoStart = false;
};

struct RetryItem {
  std::string LocalPath;  // also the item's key in the queue
  std::string RemoteFolder;
  std::string Filename;
  int32_t Attempts = 0;  // retries made so far
};

// The text that stands for a password in every copy of the configuration handed out.
inline constexpr const char* kMaskedPassword = "********";
// Retries of one file before it is given up (it then stays on the local disk).
inline constexpr int kMaxRetryAttempts = 5;

class SMBClient {
 public:
  using StoreGetter = std::function<database::DB*()>;

  // `store` gives the store for the recordings' SMB state (the process-wide one by default).
  explicit SMBClient(StoreGetter store = nullptr);
  // Only tests destroy a client: ends the retry worker's wait and waits for follow-up tasks.
  ~SMBClient();
  SMBClient(const SMBClient&) = delete;
  SMBClient& operator=(const SMBClient&) = delete;

  base::Error Start();
  base::Error Stop();
  bool IsConnected();
  SMBConfig GetConfig();
  base::Error UpdateConfig(const SMBConfig& config);
  // Uploads one file and stores its SMB state; never deletes the local file. Succeeds only when the
  // remote file was closed without error and has the local file's size.
  base::Error UploadFile(const std::string& localPath, const std::string& remoteFolder, const std::string& filename);
  void AddToRetry(const std::string& localPath, const std::string& remoteFolder, const std::string& filename);
  // The retry worker: one pass every smbRetryInterval, the first one interval after the call. Runs
  // for the life of the process (tests end it with stopRetryWorker).
  void ProcessRetryQueue();

  // One pass of the retry worker, at once.
  void processRetryPass();
  std::vector<RetryItem> retryItems();
  void stopRetryWorker();
  // Waits until the start, stop and restart tasks of UpdateConfig have ended.
  void waitForTasks();

 private:
  void updateRecordingStatus(const std::string& localPath, bool uploaded, const std::string& errorText);
  base::Error uploadLocked(const std::string& localPath, const std::string& remoteFolder, const std::string& filename);
  void runTask(std::function<void()> fn);
  // Waits `d` unless the client is being destroyed; false when it is.
  bool pause(std::chrono::milliseconds d);

  StoreGetter store_;

  std::shared_mutex mu_;  // guards the fields below
  bool Enabled = false;
  std::string Server;
  int32_t Port = 445;
  std::string Username;
  std::string Password;
  std::string Share = "share";
  std::string Workgroup = "WORKGROUP";
  std::string BasePath;
  bool AutoStart = false;
  std::unique_ptr<Connection> session_;  // the session opened by Start
  bool connected_ = false;

  std::mutex retryMu_;  // guards retryQueue_
  std::map<std::string, RetryItem> retryQueue_;

  std::mutex lifeMu_;  // guards the fields below
  std::condition_variable lifeCv_;
  bool quitting_ = false;
  bool workerStop_ = false;
  int tasks_ = 0;    // follow-up tasks of UpdateConfig running
  int workers_ = 0;  // retry workers running
};

// The process-wide uploader, created disconnected with the defaults on first use.
SMBClient* GetSMBClient();

}  // namespace sonarch::smb
