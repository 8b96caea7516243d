/*
 * Uploads run through one libsmbclient context per Connection, after dialTCP has offered a plain
 * TCP check that needs no library. Create loads the library through a process-wide function table
 * and prepares the context; Login or Stat then makes first contact and remembers which socket the
 * library opened. CreateFile, WriteAll and CloseFile share one open file handle. Failed library
 * calls go through fail(), which records errno and cuts the remembered socket after a time-out.
 * Two mutexes are involved: libMutex around library use, and socketsMutex, taken inside it or
 * alone, around socket scans and probe bookkeeping.
 */
#include "smb/smb_conn.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

#include "base/unique_fd.h"
#include "smb/smb_path.h"

namespace sonarch::smb {

namespace {

// See the header: libsmbclient is entered by one thread at a time.
std::mutex& libMutex() {
  static std::mutex mu;
  return mu;
}

// libsmbclient and what it pulls in (TLS, ICU, Kerberos, LDAP) take more memory than the rest of the
// program together, so it is loaded when the first connection is made, never at start: an appliance
// that does not upload never carries it.
struct Lib {
  decltype(&::smbc_free_context) smbc_free_context = nullptr;
  decltype(&::smbc_getFunctionClose) smbc_getFunctionClose = nullptr;
  decltype(&::smbc_getFunctionClosedir) smbc_getFunctionClosedir = nullptr;
  decltype(&::smbc_getFunctionMkdir) smbc_getFunctionMkdir = nullptr;
  decltype(&::smbc_getFunctionOpen) smbc_getFunctionOpen = nullptr;
  decltype(&::smbc_getFunctionOpendir) smbc_getFunctionOpendir = nullptr;
  decltype(&::smbc_getFunctionStat) smbc_getFunctionStat = nullptr;
  decltype(&::smbc_getFunctionWrite) smbc_getFunctionWrite = nullptr;
  decltype(&::smbc_getOptionUserData) smbc_getOptionUserData = nullptr;
  decltype(&::smbc_init_context) smbc_init_context = nullptr;
  decltype(&::smbc_new_context) smbc_new_context = nullptr;
  decltype(&::smbc_setDebug) smbc_setDebug = nullptr;
  decltype(&::smbc_setFunctionAuthDataWithContext) smbc_setFunctionAuthDataWithContext = nullptr;
  decltype(&::smbc_setOptionDebugToStderr) smbc_setOptionDebugToStderr = nullptr;
  decltype(&::smbc_setOptionFallbackAfterKerberos) smbc_setOptionFallbackAfterKerberos = nullptr;
  decltype(&::smbc_setOptionNoAutoAnonymousLogin) smbc_setOptionNoAutoAnonymousLogin = nullptr;
  decltype(&::smbc_setOptionProtocols) smbc_setOptionProtocols = nullptr;
  decltype(&::smbc_setOptionUseCCache) smbc_setOptionUseCCache = nullptr;
  decltype(&::smbc_setOptionUseKerberos) smbc_setOptionUseKerberos = nullptr;
  decltype(&::smbc_setOptionUserData) smbc_setOptionUserData = nullptr;
  decltype(&::smbc_setPort) smbc_setPort = nullptr;
  decltype(&::smbc_setTimeout) smbc_setTimeout = nullptr;
};

// The table holds null pointers until loadLib fills it. A Connection gets a context only after
// loadLib has succeeded, so its methods call through the table without checking.
Lib& lib() {
  static Lib l;
  return l;
}

// Loads the library once; callers hold libMutex. A failure is kept and returned again.
base::Error loadLib() {
  // Both statics are plain variables guarded by the caller's libMutex. A failed load is not
  // attempted again for the life of the process.
  static bool tried = false;
  static std::string failure;
  if (!tried) {
    tried = true;
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a request.
    // RTLD_LOCAL keeps the library's symbols out of global lookup, so each function is fetched
    // through this handle, which stays open to keep the pointers valid.
    void* h = ::dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = ::dlerror();
      failure = std::string("cannot load the SMB client library: ") + (e ? e : "unknown error");
    } else {
      Lib& l = lib();
      auto sym = [&](auto& fn, const char* name) {
        void* p = ::dlsym(h, name);
        // Only the first missing name is reported; the remaining lookups still run but leave the
        // message alone.
        if (p == nullptr && failure.empty()) failure = std::string("SMB client library lacks ") + name;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
      };
      sym(l.smbc_free_context, "smbc_free_context");
      sym(l.smbc_getFunctionClose, "smbc_getFunctionClose");
      sym(l.smbc_getFunctionClosedir, "smbc_getFunctionClosedir");
      sym(l.smbc_getFunctionMkdir, "smbc_getFunctionMkdir");
      sym(l.smbc_getFunctionOpen, "smbc_getFunctionOpen");
      sym(l.smbc_getFunctionOpendir, "smbc_getFunctionOpendir");
      sym(l.smbc_getFunctionStat, "smbc_getFunctionStat");
      sym(l.smbc_getFunctionWrite, "smbc_getFunctionWrite");
      sym(l.smbc_getOptionUserData, "smbc_getOptionUserData");
      sym(l.smbc_init_context, "smbc_init_context");
      sym(l.smbc_new_context, "smbc_new_context");
      sym(l.smbc_setDebug, "smbc_setDebug");
      sym(l.smbc_setFunctionAuthDataWithContext, "smbc_setFunctionAuthDataWithContext");
      sym(l.smbc_setOptionDebugToStderr, "smbc_setOptionDebugToStderr");
      sym(l.smbc_setOptionFallbackAfterKerberos, "smbc_setOptionFallbackAfterKerberos");
      sym(l.smbc_setOptionNoAutoAnonymousLogin, "smbc_setOptionNoAutoAnonymousLogin");
      sym(l.smbc_setOptionProtocols, "smbc_setOptionProtocols");
      sym(l.smbc_setOptionUseCCache, "smbc_setOptionUseCCache");
      sym(l.smbc_setOptionUseKerberos, "smbc_setOptionUseKerberos");
      sym(l.smbc_setOptionUserData, "smbc_setOptionUserData");
      sym(l.smbc_setPort, "smbc_setPort");
      sym(l.smbc_setTimeout, "smbc_setTimeout");
    }
  }
  if (!failure.empty()) return base::Error(failure);
  return base::NoError();
}

// Copies at most len - 1 bytes and always terminates: a 10-character value in an 8-byte field
// keeps 7 characters plus the NUL. With len 1 the result is an empty string, and with len 0
// nothing is written.
void copyField(char* dst, int len, const std::string& value) {
  if (len <= 0) return;
  const size_t n = std::min(value.size(), static_cast<size_t>(len - 1));
  std::memcpy(dst, value.data(), n);
  dst[n] = '\0';
}

// No domain is sent (the workgroup stays local); user name and password come from the connection.
void authCallback(SMBCCTX* ctx, const char* /*server*/, const char* /*share*/, char* wg, int wglen, char* un, int unlen,
                  char* pw, int pwlen) {
  // libsmbclient calls this from inside a request, on a thread that already holds libMutex, so it
  // must not lock that mutex again. The pointer is the creds_ member registered in Create.
  const auto* creds = static_cast<const Credentials*>(lib().smbc_getOptionUserData(ctx));
  copyField(wg, wglen, "");
  copyField(un, unlen, creds ? creds->username : "");
  copyField(pw, pwlen, creds ? creds->password : "");
}

// Sockets of our own reachability checks, which must never be taken for libsmbclient's.
std::mutex& socketsMutex() {
  // Kept apart from libMutex so that a reachability check need not wait for a running SMB request.
  // Where both are held, libMutex comes first; keep that order to avoid a deadlock.
  static std::mutex mu;
  return mu;
}
std::set<ino_t>& probeSockets() {
  static std::set<ino_t> s;
  return s;
}

// A descriptor number can be reused after a close, so the inode is kept beside it to identify the
// socket itself.
struct SocketRef {
  int fd;
  ino_t ino;
};

// Connected sockets of this process whose peer port is `port`, our probes left out.
std::vector<SocketRef> socketsToPort(int port) {
  std::vector<SocketRef> out;
  std::lock_guard<std::mutex> lock(socketsMutex());
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which do not parse as numbers, and the descriptor that this directory
    // scan itself has open.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (probeSockets().count(st.st_ino)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Listening and unconnected sockets have no peer and drop out here.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Stays -1 for other families such as Unix sockets, which therefore never match a real port.
    int peerPort = -1;
    if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (peerPort == port) out.push_back({static_cast<int>(fd), st.st_ino});
  }
  ::closedir(dir);
  return out;
}

}  // namespace

// Uses the returned pointer, not buf, because the GNU strerror_r may answer with a static string
// and leave buf untouched.
std::string errnoText(int err) {
  if (err == 0) return "unknown error";
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

base::Error dialTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const std::string where = formatAddress(host, port);
  if (port <= 0 || port > 65535) return base::Errorf("connect to {}: invalid port", where);
  // One deadline covers the connection attempts to all addresses together, so a slow first address
  // leaves less time for the next.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(dialHost(host).c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return base::Errorf("connect to {}: {}", where, gai_strerror(gai));

  std::string lastError = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd;
    ino_t ino = 0;
    {
      // Creating the socket and recording its inode happen under one lock; otherwise a scan in
      // between could take this probe for libsmbclient's connection.
      std::lock_guard<std::mutex> lock(socketsMutex());
      fd.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
      struct stat st {};
      if (fd && ::fstat(fd.get(), &st) == 0) {
        ino = st.st_ino;
        probeSockets().insert(ino);
      }
    }
    if (!fd) {
      lastError = errnoText(errno);
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS; the loop then waits for the outcome.
    // Immediate success or failure skips it.
    if (rc != 0 && errno == EINPROGRESS) {
      rc = -1;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          errno = ETIMEDOUT;
          break;
        }
        pollfd p{fd.get(), POLLOUT, 0};
        // Waits in slices of at most one second and recomputes the rest each time: 2500 ms left
        // gives polls of 1000, 1000 and about 500 ms. The check above keeps the value positive,
        // since a negative one would wait forever.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) continue;
        // Writability signals that the attempt has ended, not that it succeeded. SO_ERROR tells
        // which, for example ECONNREFUSED from a closed port.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0) {
          rc = 0;
        } else {
          errno = soErr;
        }
        break;
      }
    }
    // Saved before the clean-up below, because closing the socket may change errno.
    const int err = errno;
    {
      std::lock_guard<std::mutex> lock(socketsMutex());
      // The inode is forgotten and the socket closed under one lock. No scan can see the probe
      // unlisted, and no stale entry can hide a later socket that gets the same inode number.
      probeSockets().erase(ino);
      fd.reset();
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      return base::NoError();
    }
    lastError = err == ETIMEDOUT ? std::string("connection timed out") : errnoText(err);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  return base::Errorf("connect to {}: {}", where, lastError);
}

base::Result<std::unique_ptr<Connection>> Connection::Create(int port, const Credentials& creds,
                                                             std::chrono::milliseconds requestTimeout) {
  if (port <= 0 || port > 65535) return base::Errorf("invalid port {}", port);
  // Must be declared before the lock below. On an early return the lock is released first and the
  // destructor can then take libMutex; the reverse order would deadlock.
  std::unique_ptr<Connection> conn(new Connection());
  conn->creds_ = creds;
  conn->port_ = port;

  std::lock_guard<std::mutex> lock(libMutex());
  if (base::Error e = loadLib()) return e;
  SMBCCTX* ctx = lib().smbc_new_context();
  if (ctx == nullptr) return base::Errorf("cannot create SMB context: {}", errnoText(errno));
  lib().smbc_setDebug(ctx, 0);
  lib().smbc_setOptionDebugToStderr(ctx, 1);
  lib().smbc_setPort(ctx, static_cast<uint16_t>(port));
  // The library takes milliseconds, so a 30-second limit is passed as 30000.
  lib().smbc_setTimeout(ctx, static_cast<int>(requestTimeout.count()));
  // Only the configured account: no guest fallback, no Kerberos, no cached tickets.
  lib().smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
  lib().smbc_setOptionUseKerberos(ctx, 0);
  lib().smbc_setOptionFallbackAfterKerberos(ctx, 0);
  lib().smbc_setOptionUseCCache(ctx, 0);
  // The context keeps this address, so it must point at the member copy and not at the caller's
  // argument. The object lives on the heap and cannot be copied, so moving the unique_ptr leaves
  // the address valid.
  lib().smbc_setOptionUserData(ctx, &conn->creds_);
  lib().smbc_setFunctionAuthDataWithContext(ctx, authCallback);
  // The lower bound rules out SMB1.
  if (!lib().smbc_setOptionProtocols(ctx, "SMB2_02", "SMB3")) {
    lib().smbc_free_context(ctx, 1);
    return base::Error("cannot set the SMB protocol range");
  }
  if (lib().smbc_init_context(ctx) == nullptr) {
    const int err = errno;
    lib().smbc_free_context(ctx, 1);
    return base::Errorf("cannot initialise SMB context: {}", errnoText(err));
  }
  // Ownership passes to the connection only now. The failure paths above free the context
  // themselves, and the destructor then finds null and does not free it twice.
  conn->ctx_ = ctx;
  return conn;
}

Connection::~Connection() {
  std::lock_guard<std::mutex> lock(libMutex());
  if (ctx_ == nullptr) return;
  // The file belongs to the context, so it has to be closed before the context is freed.
  if (file_ != nullptr) lib().smbc_getFunctionClose(ctx_)(ctx_, file_);
  file_ = nullptr;
  // Shutting the context down logs the sessions off and closes their connections.
  lib().smbc_free_context(ctx_, 1);
  ctx_ = nullptr;
}

base::Error Connection::fail() {
  // Read first, since later calls may overwrite errno. Call fail() directly after the failed
  // library call, with libMutex still held.
  lastErrno_ = errno;
  if (lastErrno_ == ETIMEDOUT) cutConnection();
  return base::Error(errnoText(lastErrno_));
}

// Compares the sockets to the port before and after the request. If A existed before and A and B
// exist afterwards, B is kept; if B and C are both new, neither is. The return type is deduced, so
// this definition must stay above its callers.
template <typename Fn>
auto Connection::firstContact(Fn fn) {
  if (socketSearched_) return fn();
  // Set before the request runs, so the search happens once even if that request fails.
  socketSearched_ = true;
  const std::vector<SocketRef> before = socketsToPort(port_);
  auto result = fn();
  const int savedErrno = errno;
  std::vector<SocketRef> fresh;
  for (const SocketRef& s : socketsToPort(port_)) {
    bool known = false;
    for (const SocketRef& b : before) known = known || b.ino == s.ino;
    if (!known) fresh.push_back(s);
  }
  // Only an unambiguous find is kept; without it the clean-up is merely slower.
  if (fresh.size() == 1) {
    sockFd_ = fresh[0].fd;
    sockIno_ = fresh[0].ino;
  }
  // The second scan may have changed errno, which the caller's fail() still needs from the
  // request.
  errno = savedErrno;
  return result;
}

// Shuts the socket down without closing it, because the descriptor belongs to libsmbclient.
// Closing it here would free the number for reuse while the library still holds it.
void Connection::cutConnection() {
  if (sockFd_ < 0) return;
  struct stat st {};
  // The descriptor must still be the very socket found at set-up.
  if (::fstat(sockFd_, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == sockIno_) {
    ::shutdown(sockFd_, SHUT_RDWR);
  }
  sockFd_ = -1;
}

base::Error Connection::Login(const std::string& serverURL) {
  std::lock_guard<std::mutex> lock(libMutex());
  SMBCFILE* dir = firstContact([&] { return lib().smbc_getFunctionOpendir(ctx_)(ctx_, serverURL.c_str()); });
  if (dir == nullptr) return fail();
  // Opening the listing is enough to prove the login, so no entries are read.
  lib().smbc_getFunctionClosedir(ctx_)(ctx_, dir);
  return base::NoError();
}

base::Result<struct stat> Connection::Stat(const std::string& url) {
  std::lock_guard<std::mutex> lock(libMutex());
  struct stat st {};
  if (firstContact([&] { return lib().smbc_getFunctionStat(ctx_)(ctx_, url.c_str(), &st); }) != 0) return fail();
  return st;
}

// Does not look for the session's socket, so a time-out here can cut the connection only if an
// earlier Login or Stat found it.
base::Error Connection::Mkdir(const std::string& url, mode_t mode) {
  std::lock_guard<std::mutex> lock(libMutex());
  if (lib().smbc_getFunctionMkdir(ctx_)(ctx_, url.c_str(), mode) != 0) return fail();
  return base::NoError();
}

base::Error Connection::CreateFile(const std::string& url, mode_t mode) {
  std::lock_guard<std::mutex> lock(libMutex());
  // A connection holds one open file at a time; a refused second call leaves the first one open
  // and usable.
  if (file_ != nullptr) return base::Error("a remote file is already open");
  file_ = lib().smbc_getFunctionOpen(ctx_)(ctx_, url.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
  if (file_ == nullptr) return fail();
  return base::NoError();
}

base::Error Connection::WriteAll(const char* data, size_t n) {
  while (n > 0) {
    // The lock is taken anew for each write, which lets other connections in between. For the same
    // reason file_ is checked again every round.
    std::lock_guard<std::mutex> lock(libMutex());
    if (file_ == nullptr) return base::Error("no remote file is open");
    const ssize_t w = lib().smbc_getFunctionWrite(ctx_)(ctx_, file_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    // Treated as an error because no progress would otherwise repeat the loop forever. Partial
    // writes are normal: after 65536 of 100000 bytes, the next round sends the remaining 34464.
    if (w == 0) return base::Error("short write");
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::NoError();
}

base::Error Connection::CloseFile() {
  std::lock_guard<std::mutex> lock(libMutex());
  if (file_ == nullptr) return base::NoError();
  SMBCFILE* f = file_;
  // Cleared before the close, so that a failed close is not repeated by the destructor or by a
  // second CloseFile, which simply succeeds.
  file_ = nullptr;
  if (lib().smbc_getFunctionClose(ctx_)(ctx_, f) != 0) return fail();
  return base::NoError();
}

}  // namespace sonarch::smb
