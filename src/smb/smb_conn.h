#pragma once
// A thin layer over libsmbclient: one SMBCCTX per connection, with the port, the per-request time-out
// and the protocol range (SMB2_02 to SMB3) set on the context, and the credentials handed over only
// through the authentication callback (never in a URL, which libsmbclient copies into its messages).
//
// Debian's libsmbclient declares smbc_thread_posix() but does not export it, so the library runs
// without thread hooks: its per-call scratch memory is one global. Every call into it therefore runs
// under one process-wide mutex; uploads still interleave, one request at a time.
//
// Every request is bounded by the context's time-out. After a request has timed out, libsmbclient
// would still wait that long again for the close of the file and the tree disconnect; so the
// connection's socket (found when the session was set up) is shut down at once, and what follows
// fails fast.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

typedef struct _SMBCCTX SMBCCTX;
typedef struct _SMBCFILE SMBCFILE;

namespace sonarch::smb {

// Opens a TCP connection to host:port within `timeout` and closes it again: the reachability check
// that comes before libsmbclient (which cannot take a connected socket) sets up its own connection.
base::Error dialTCP(const std::string& host, int port, std::chrono::milliseconds timeout);

struct Credentials {
  std::string username;
  std::string password;
};

class Connection {
 public:
  // A new context; no network traffic yet.
  static base::Result<std::unique_ptr<Connection>> Create(int port, const Credentials& creds,
                                                          std::chrono::milliseconds requestTimeout);
  ~Connection();  // closes the open file, logs off and closes the connection
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Authenticates to the server without touching a data share (libsmbclient lists the shares over
  // IPC$, the nearest it offers to a bare session).
  base::Error Login(const std::string& serverURL);
  base::Result<struct stat> Stat(const std::string& url);
  base::Error Mkdir(const std::string& url, mode_t mode);
  // Opens `url` read-write, created when missing and truncated when present.
  base::Error CreateFile(const std::string& url, mode_t mode);
  // Writes all of `n` bytes to the open file.
  base::Error WriteAll(const char* data, size_t n);
  // Closes the open file; the error of the close itself (the server's answer to the last writes).
  base::Error CloseFile();
  // The errno of the last failed call.
  int lastErrno() const { return lastErrno_; }

 private:
  Connection() = default;
  base::Error fail();
  // Runs one request that may set up the session; the first such request finds its socket.
  template <typename Fn>
  auto firstContact(Fn fn);
  void cutConnection();
  int lastErrno_ = 0;
  int port_ = 0;
  bool socketSearched_ = false;
  int sockFd_ = -1;
  ino_t sockIno_ = 0;
  SMBCCTX* ctx_ = nullptr;
  SMBCFILE* file_ = nullptr;
  Credentials creds_;
};

// The errno-based text of a failed libsmbclient call.
std::string errnoText(int err);

}  // namespace sonarch::smb
