// The FTP session's data side: passive listeners, listings, transfers and the commands that change the
// tree. Every reply that ends a transfer is written after the data connection is closed, and 226 only
// follows a transfer that went through to its end.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "base/path.h"
#include "base/thread.h"
#include "optimization/timings.h"
#include "server/ftp_server.h"
#include "server/ftp_server_internal.h"
#include "server/listen_socket.h"

namespace sonarch::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kListFlush = 64 * 1024;    // listing bytes gathered before a send
constexpr size_t kStoreChunk = 256 * 1024;  // one read of an upload
// Upper bound for one sendfile call; a larger file goes out in several rounds.
constexpr size_t kSendfileChunk = 16 * 1024 * 1024;
constexpr size_t kMaxRemoveDepth = 256;  // RMD holds one descriptor per level

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A data peer is the control connection's peer; "::1" may come back over 127.0.0.1, which PASV announces.
bool sameClient(const sockaddr_storage& controlPeer, const sockaddr_storage& dataPeer) {
  const sockaddr_storage c = ftp::normalized(controlPeer), d = ftp::normalized(dataPeer);
  if (c.ss_family == AF_INET6 && d.ss_family == AF_INET) {
    const auto& c6 = reinterpret_cast<const sockaddr_in6&>(c);
    const auto& d4 = reinterpret_cast<const sockaddr_in&>(d);
    return IN6_IS_ADDR_LOOPBACK(&c6.sin6_addr) && d4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  if (c.ss_family != d.ss_family) return false;
  if (c.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(c).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(d).sin_addr.s_addr;
  }
  if (c.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(c).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(d).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// The accept task of one passive listener: takes the first connection from the client, closes every
// other one, and gives up after the passive time-out or when cancelled.
void acceptData(std::shared_ptr<FTPPassive> p) {
  // The deadline is fixed once, so rejected connections and interrupted polls use up the same time
  // allowance instead of renewing it.
  const auto deadline = Clock::now() + optimization::GetTimings().ftpPassiveTimeout;
  while (true) {
    {
      std::lock_guard lk(p->mu);
      if (p->cancelled) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{p->listenFd.get(), POLLIN, 0}, {p->wakeFd.get(), POLLIN, 0}};
    // The cap of 1,000,000 ms keeps the value within an int; if more time is left, the next round
    // simply polls again.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000 * 1000)));
    if (n < 0 && errno != EINTR) break;
    // A wake-up goes back to the top, where the cancelled flag is read under the lock. Time-outs
    // and EINTR take the same path and are settled by the deadline test.
    if (n <= 0 || fds[1].revents) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    base::UniqueFd fd(::accept4(p->listenFd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!fd) continue;
    // A connection from another address is closed here by its UniqueFd, and the listener goes on
    // waiting for the real client.
    if (!sameClient(p->controlPeer, peer)) continue;
    // This lock ends with the loop body, also on the break, so the lock taken after the loop does
    // not deadlock on the same mutex. If cancel() came first, the new connection is not stored and
    // closes on leaving the scope.
    std::lock_guard lk(p->mu);
    if (!p->cancelled) {
      p->dataFd = std::move(fd);
      p->cv.notify_all();
    }
    break;
  }
  // The listener is ours; a connection that arrived is now in the slot.
  std::lock_guard lk(p->mu);
  p->listenFd.reset();
}

// Tells a lost or stalled peer (426) from a local fault (451) after sendfile. EAGAIN belongs here
// because a send that runs into SO_SNDTIMEO reports it.
bool socketSideError(int e) {
  return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT ||
         e == ECONNABORTED || e == EHOSTUNREACH || e == ENETUNREACH;
}

// Removes `name` under `parent` with everything below it, never following a link.
bool removeTree(int parent, const std::string& name) {
  struct Frame {
    int parentFd;
    std::string name;
    DIR* dir;
  };
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
  std::vector<Frame> stack;
  // Opens a directory and stacks it. O_NOFOLLOW makes the open fail if the name has become a link
  // since fstatat looked at it. Until fdopendir succeeds the UniqueFd still owns the descriptor,
  // so a failure there closes it.
  auto push = [&](int at, const std::string& n) {
    base::UniqueFd fd(::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return false;
    fd.release();  // the stream owns it now
    stack.push_back({at, n, d});
    return true;
  };
  bool ok = push(parent, name);
  while (ok && !stack.empty()) {
    Frame& top = stack.back();
    // Copied out of the frame because push() may reallocate the vector and leave `top` dangling.
    const int topFd = ::dirfd(top.dir);
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(top.dir);
    if (!e) {
      if (errno != 0) {
        ok = false;
        break;
      }
      // The directory is empty now and is removed through its parent's descriptor, which stays
      // open because the parent's frame lies below this one. Both values are copied first, since
      // pop_back destroys the frame.
      const int at = top.parentFd;
      const std::string n = top.name;
      ::closedir(top.dir);
      stack.pop_back();
      if (::unlinkat(at, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
      continue;
    }
    const std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    if (::fstatat(topFd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // The named directory is level one, so a directory at level 257 makes the removal fail
      // instead of using up descriptors.
      if (stack.size() >= kMaxRemoveDepth) {
        ok = false;
        break;
      }
      ok = push(topFd, child);
    } else if (::unlinkat(topFd, child.c_str(), 0) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  // Closes the streams left over after a failure; after a complete walk the stack is empty.
  for (auto& f : stack) ::closedir(f.dir);
  return ok;
}

// Bytes that may still be written on the file system before its free space falls below the reserve
// (the larger of the reserve's bytes and its share of the file system); negative when below already.
long long freeAfterReserve(const struct statvfs& fs) {
  const auto& t = optimization::GetTimings();
  const long double total = static_cast<long double>(fs.f_blocks) * fs.f_frsize;
  const long double avail = static_cast<long double>(fs.f_bavail) * fs.f_frsize;
  const long double reserve =
      std::max(static_cast<long double>(t.ftpStoreReserveBytes), total * t.ftpStoreReservePercent / 100);
  return static_cast<long long>(avail - reserve);
}

}  // namespace

// Drops a connection nobody has taken, then wakes both sides: the eventfd ends the accept task's
// poll, and the condition variable ends a take() in progress. The flag is set before the wake-up,
// so the task finds it when it looks.
void FTPPassive::cancel() {
  std::lock_guard lk(mu);
  cancelled = true;
  dataFd.reset();
  const uint64_t one = 1;
  (void)!::write(wakeFd.get(), &one, sizeof one);
  cv.notify_all();
}

int FTPPassive::take(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu);
  // The predicate covers a connection that arrived before the call, which is returned without
  // waiting, and filters spurious wake-ups. After a cancel dataFd is empty, so the caller gets -1.
  cv.wait_for(lk, wait, [&] { return dataFd.valid() || cancelled; });
  return dataFd.release();
}

// The pointer is moved out under dataMu_ and cancelled after the lock is released, so dataMu_ and
// the listener's own mutex are not held together. A second call finds null and does nothing.
void FTPClient::cancelPassive() {
  std::shared_ptr<FTPPassive> p;
  {
    std::lock_guard lk(dataMu_);
    p = std::move(passive_);
  }
  if (p) p->cancel();
}

// Replaces any earlier listener with a new one and announces its port. The reply goes out last,
// when the listener is open and stored, so a client that connects at once is served by the
// transfer command that follows.
void FTPClient::pasv(bool extended) {
  std::string errText;
  int port = 0;
  const int fd = openListener(0, false, &errText, &port);
  if (fd < 0) return sendResponse(425, "Can't create data socket");
  auto p = std::make_shared<FTPPassive>();
  p->listenFd.reset(fd);
  p->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  p->controlPeer = peer_;
  cancelPassive();
  // The task holds its own shared_ptr, so the passive state outlives the session if need be. On
  // failure the old listener is already cancelled and the session has none until the next PASV or
  // EPSV.
  if (!p->wakeFd || !base::SpawnDetached([p] { acceptData(p); })) return sendResponse(425, "Can't create data socket");
  {
    std::lock_guard lk(dataMu_);
    passive_ = p;
  }
  if (extended) {
    sendResponse(229, "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
    return;
  }
  // The 227 reply has room for an IPv4 address only, so a control connection over real IPv6 is
  // told 127.0.0.1. The port is sent as two bytes: 50000 becomes 195,80, because 195 * 256 + 80 =
  // 50000.
  unsigned char a[4] = {127, 0, 0, 1};
  const sockaddr_storage local = ftp::normalized(local_);
  if (local.ss_family == AF_INET) std::memcpy(a, &reinterpret_cast<const sockaddr_in&>(local).sin_addr, 4);
  sendResponse(227, "Entering Passive Mode (" + std::to_string(a[0]) + "," + std::to_string(a[1]) + "," +
                        std::to_string(a[2]) + "," + std::to_string(a[3]) + "," + std::to_string(port / 256) + "," +
                        std::to_string(port % 256) + ")");
}

// The listener is looked up under the lock, but the wait runs without it, so cancelPassive() can
// get in and end the wait early.
int FTPClient::createDataConnection() {
  const auto& t = optimization::GetTimings();
  std::shared_ptr<FTPPassive> p;
  {
    std::lock_guard lk(dataMu_);
    p = passive_;
  }
  if (!p) {
    // Without a PASV nothing can come; the client still gets the usual wait, which ends early when
    // the session does.
    waitUnlessHungUp(t.ftpDataConnTimeout);
    return -1;
  }
  const int fd = p->take(t.ftpDataConnTimeout);
  if (fd < 0) return -1;  // the listener stays: a client that connects later serves the next command
  // One listener serves one transfer. The descriptor has already left the slot, so this cancel
  // does not close it.
  cancelPassive();
  // Bounds each blocking send and receive, so a client that stops reading or writing ends the
  // transfer with an error instead of holding the session.
  ftp::setTimeouts(fd, t.ftpDataStallTimeout, t.ftpDataStallTimeout);
  return fd;
}

std::string FTPClient::formatListEntry(const struct stat& st, const std::string& name) {
  std::string line;
  line += S_ISDIR(st.st_mode) ? 'd' : '-';
  const char* letters = "rwxrwxrwx";
  // 0400 is the owner's read bit, and each shift moves one permission to the right, down to
  // execute for others: 0644 gives rw-r--r--.
  for (int i = 0; i < 9; ++i) line += (st.st_mode & (0400 >> i)) ? letters[i] : '-';
  line += " 1 owner group ";
  line += std::to_string(static_cast<long long>(st.st_size));
  tm lt{};
  const time_t mt = st.st_mtime;
  localtime_r(&mt, &lt);
  char when[32];
  // The month name comes from the table, not from strftime, so it stays English in any locale. The
  // day is padded with a space to two columns.
  std::snprintf(when, sizeof when, " %s %2d %02d:%02d ", kMonths[lt.tm_mon % 12], lt.tm_mday, lt.tm_hour, lt.tm_min);
  line += when;
  line += name;
  return line;
}

void FTPClient::sendList(const std::string& arg) { sendListing(arg, false); }

void FTPClient::sendNameList(const std::string& arg) { sendListing(arg, true); }

void FTPClient::sendListing(const std::string& arg, bool names) {
  const std::optional<std::string> local = getFullPath(ftpListPathArgument(arg));
  struct stat target;
  // Refused before the data connection is touched, so a waiting connection remains for the next
  // command.
  if (!local || ::stat(local->c_str(), &target) != 0) return sendResponse(550, "File not found");
  sendResponse(150, "Opening ASCII mode data connection");
  base::UniqueFd dataConn(createDataConnection());
  const int data = dataConn.get();
  if (data < 0) return sendResponse(425, "Can't open data connection");

  std::string out;
  bool readFailed = false, sendFailed = false;
  // Gathers lines and sends them in blocks. The flag is assigned, not merged, which works because
  // the loop below stops at the first failed send.
  auto emit = [&](const struct stat& st, const std::string& name) {
    out += names ? name : formatListEntry(st, name);
    out += "\r\n";
    if (out.size() >= kListFlush) {
      sendFailed = !ftp::sendAll(data, out.data(), out.size());
      out.clear();
    }
  };
  if (!S_ISDIR(target.st_mode)) {
    struct stat own;
    // The entry describes a link itself, as entries of a directory listing do; the stat result
    // stands in if the link has vanished since.
    if (::lstat(local->c_str(), &own) != 0) own = target;
    emit(own, base::BaseName(*local));
  } else if (DIR* dir = ::opendir(local->c_str())) {
    std::vector<std::string> entries;
    while (true) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) {
        readFailed = errno != 0;
        break;
      }
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
    }
    // readdir gives no particular order, so all names are read first and sorted by byte value,
    // which puts "B" before "a".
    std::sort(entries.begin(), entries.end());
    const int dfd = ::dirfd(dir);
    for (const std::string& name : entries) {
      if (sendFailed || readFailed) break;
      struct stat st;
      // An entry removed since the directory was read is left out.
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      emit(st, name);
    }
    ::closedir(dir);
  } else {
    readFailed = true;
  }
  if (!sendFailed && !readFailed && !out.empty()) sendFailed = !ftp::sendAll(data, out.data(), out.size());
  // The close tells the client that the listing has ended, and its result still counts: an error
  // here turns a 226 into a 426.
  const bool closeFailed = dataConn.close() != 0;
  if (sendFailed || closeFailed) return sendResponse(426, "Connection closed; transfer aborted");
  if (readFailed) return sendResponse(451, "Local error in processing");
  sendResponse(226, "Transfer complete");
}

void FTPClient::sendFile(const std::string& arg) {
  const std::optional<std::string> local = getFullPath(arg);
  struct stat st;
  // Only regular files: opening anything else could block this session for good.
  if (!local || ::stat(local->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return sendResponse(550, "File not found");
  sendResponse(150, "Opening binary mode data connection");
  base::UniqueFd data(createDataConnection());
  if (!data) return sendResponse(425, "Can't open data connection");
  base::UniqueFd file(::open(local->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    data.reset();
    return sendResponse(550, "Can't open file");
  }
  int failure = 0;  // 426 or 451
  while (true) {
    // Without an offset argument sendfile advances the file's own position, so a short send
    // carries on where it stopped. Zero means the end of the file.
    const ssize_t n = ::sendfile(data.get(), file.get(), nullptr, kSendfileChunk);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    failure = socketSideError(errno) ? 426 : 451;
    break;
  }
  file.reset();
  // An earlier failure keeps its code; a close error matters only when everything before it went
  // well.
  if (data.close() != 0 && failure == 0) failure = 426;
  if (failure == 426) return sendResponse(426, "Connection closed; transfer aborted");
  if (failure == 451) return sendResponse(451, "Local error in processing");
  sendResponse(226, "Transfer complete");
}

void FTPClient::receiveFile(const std::string& arg) {
  // An upload never takes the room the recordings need: it does not start, and stops, where the free
  // space would fall below the reserve.
  const std::optional<std::string> target = getFullPath(arg);
  if (target) {
    const size_t slash = target->find_last_of('/');
    struct statvfs fs;
    // The parent directory is measured because the file may not exist yet. If it can't be
    // measured, the upload goes on and the check inside the loop decides. The substr temporary
    // lives until the whole condition is evaluated, so its pointer stays valid for the call.
    if (::statvfs(slash == 0 ? "/" : target->substr(0, slash).c_str(), &fs) == 0 && freeAfterReserve(fs) <= 0) {
      return sendResponse(452, "Insufficient storage space");
    }
  }
  sendResponse(150, "Opening binary mode data connection");
  base::UniqueFd data(createDataConnection());
  if (!data) return sendResponse(425, "Can't open data connection");
  // The path is resolved again because the tree may have changed while the session waited for the
  // data connection.
  const std::optional<std::string> local = getFullPath(arg);
  // O_TRUNC empties an existing file right here, so an upload that fails later does not bring the
  // old content back.
  base::UniqueFd file(local ? ::open(local->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1);
  if (!file) {
    data.reset();
    return sendResponse(550, "Can't create file");
  }
  std::vector<char> buf(kStoreChunk);
  bool recvFailed = false, writeFailed = false, noRoom = false;
  while (true) {
    const ssize_t n = ::recv(data.get(), buf.data(), buf.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      recvFailed = true;
      break;
    }
    struct statvfs fs;
    // Compared with the bytes just received, before they are written: with 100 KiB left above the
    // reserve, a block of 256 KiB stops the upload, while one of exactly 100 KiB is still written.
    if (::fstatvfs(file.get(), &fs) == 0 && freeAfterReserve(fs) < n) {
      noRoom = true;
      break;
    }
    if (base::WriteAll(file.get(), std::string_view(buf.data(), static_cast<size_t>(n))) != 0) {
      writeFailed = true;
      break;
    }
  }
  // Some file systems report a failed write only at close, so the result is checked before 226 can
  // be sent.
  if (file.close() != 0) writeFailed = true;
  data.reset();
  // The local causes are tested first, so a full disk or a write error is reported ahead of a
  // broken connection. Only the lack of room removes the file; after 451 or 426 the part already
  // written stays.
  if (noRoom) {
    ::unlink(local->c_str());
    return sendResponse(452, "Insufficient storage space");
  }
  if (writeFailed) return sendResponse(451, "Local error in processing");
  if (recvFailed) return sendResponse(426, "Connection closed; transfer aborted");
  sendResponse(226, "Transfer complete");
}

void FTPClient::deleteFile(const std::string& arg) {
  // The root itself is never removed.
  const std::optional<std::string> local = ftpVirtualPath(currentDir_, arg) == "/" ? std::nullopt : getFullPath(arg);
  if (!local || ::remove(local->c_str()) != 0) return sendResponse(550, "Can't delete file");
  sendResponse(250, "File deleted");
}

void FTPClient::removeDirectory(const std::string& arg) {
  const std::optional<std::string> local = ftpVirtualPath(currentDir_, arg) == "/" ? std::nullopt : getFullPath(arg);
  if (!local) return sendResponse(550, "Can't remove directory");
  const size_t slash = local->find_last_of('/');
  const std::string parent = slash == 0 ? "/" : local->substr(0, slash);
  base::UniqueFd at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    // A missing parent means a missing path, which counts as removed.
    if (errno == ENOENT) return sendResponse(250, "Directory removed");
    return sendResponse(550, "Can't remove directory");
  }
  // Only the last path component is passed on, looked up under the opened parent. A missing entry
  // gives 250, like a missing parent.
  const bool ok = removeTree(at.get(), local->substr(slash + 1));
  at.reset();
  if (!ok) return sendResponse(550, "Can't remove directory");
  sendResponse(250, "Directory removed");
}

void FTPClient::makeDirectory(const std::string& arg) {
  const std::optional<std::string> local = getFullPath(arg);
  if (!local || base::MkdirAll(*local, 0755)) return sendResponse(550, "Can't create directory");
  sendResponse(257, "Directory created");
}

void FTPClient::getFileSize(const std::string& arg) {
  const std::optional<std::string> local = getFullPath(arg);
  struct stat st;
  if (!local || ::stat(local->c_str(), &st) != 0) return sendResponse(550, "File not found");
  sendResponse(213, std::to_string(static_cast<long long>(st.st_size)));
}

void FTPClient::getFileModTime(const std::string& arg) {
  const std::optional<std::string> local = getFullPath(arg);
  struct stat st;
  if (!local || ::stat(local->c_str(), &st) != 0) return sendResponse(550, "File not found");
  tm lt{};
  const time_t mt = st.st_mtime;
  localtime_r(&mt, &lt);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 stand for March 2024, and the text
  // begins with 202403.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                lt.tm_min, lt.tm_sec);
  sendResponse(213, buf);
}

}  // namespace sonarch::server
