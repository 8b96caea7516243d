/*
 * Runs a throwaway smbd on loopback for tests, and a listener that accepts connections but stays
 * silent. Constructing the server only picks a directory and a port; start() writes the
 * configuration, creates the account, spawns smbd and polls until it accepts. A positive pid_
 * marks a running server, and freezing, thawing and stopping begin from it, finding the other
 * processes through /proc. stop() keeps the directory and port, so start() can follow it again;
 * the destructor removes the directory.
 */
#include "smb/samba_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace sonarch::smb::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the six X's in place, so the string's own buffer is handed over and then
// returned, e.g. "sonarch-samba-XXXXXX" with a unique ending. An empty string means failure.
std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// A file that cannot be opened reads as an empty string. The /proc scans lean on this when a
// process ends between being listed and being read.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Standard output and standard error arrive merged in `output`. A program that exits with 1 gives
// 1; one that cannot be spawned or is killed by a signal gives -1.
int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own input, it would never see end of file there. The copies made by dup2 below do
  // not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  base::UniqueFd inRead(in[0]), inWrite(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  base::UniqueFd outRead(out[0]), outWrite(out[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copies of the child's ends must go: the read loop below ends only when no write
  // end of the output pipe is left open.
  inRead.reset();
  outWrite.reset();
  if (rc != 0) return -1;
  (void)!::write(inWrite.get(), input.data(), input.size());
  // Closing the pipe is what gives the child end of file on its input.
  inWrite.reset();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(outRead.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  outRead.reset();
  if (output) *output = text;
  int status = 0;
  // Reaped only after the output is drained, since a child blocked on a full pipe would never
  // exit.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The port is left at 0 in the bind, which makes the kernel choose one; getsockname then reads the
// choice back.
int freePort() {
  const base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

namespace {

bool portAccepts(int port) {
  const base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool onPath(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

SambaServer::SambaServer(bool alsoIPv6) : root_(makeTempDir("sonarch-samba")), port_(freePort()), ipv6_(alsoIPv6) {}

// smbd must be gone before its directory is. The error_code overload keeps a failed removal from
// throwing out of the destructor.
SambaServer::~SambaServer() {
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

bool SambaServer::available() { return ::geteuid() == 0 && onPath("smbd") && onPath("smbpasswd"); }

bool SambaServer::start() {
  if (pid_ > 0) return true;
  for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log", "share"}) {
    fs::create_directories(root_ + "/" + d);
  }
  const std::string& b = root_;
  std::ostringstream conf;
  conf << "[global]\n"
       << "server role = standalone server\n"
       << "smb ports = " << port_ << "\n"
       << "interfaces = 127.0.0.1" << (ipv6_ ? " ::1" : "") << "\n"
       << "bind interfaces only = yes\n"
       << "disable netbios = yes\n"
       << "passdb backend = tdbsam:" << b << "/private/passdb.tdb\n"
       << "private dir = " << b << "/private\n"
       << "lock directory = " << b << "/lock\n"
       << "state directory = " << b << "/state\n"
       << "cache directory = " << b << "/cache\n"
       << "pid directory = " << b << "/pid\n"
       << "ncalrpc dir = " << b << "/ncalrpc\n"
       << "log file = " << b << "/log/log.%m\n"
       << "map to guest = never\n"
       << "load printers = no\n"
       << "printing = bsd\n"
       << "printcap name = /dev/null\n"
       << "disable spoolss = yes\n"
       << "server min protocol = SMB2_10\n"
       << "[" << kShare << "]\n"
       << "path = " << b << "/share\n"
       << "read only = no\n"
       << "valid users = " << kUser << "\n";
  writeFile(b + "/smb.conf", conf.str());
  // On a restart the database is already there, so the account is not added again and a password
  // changed by setPassword() stays in force.
  if (!fileExists(b + "/private/passdb.tdb")) {
    // With -s smbpasswd reads the new password and its repetition from standard input, one per
    // line.
    const std::string pw = std::string(kPassword) + "\n" + kPassword + "\n";
    if (runProgram({"smbpasswd", "-c", b + "/smb.conf", "-s", "-a", kUser}, pw) != 0) return false;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in order: descriptor 1 must be the log file before it is copied onto 2.
  // Appending keeps the output of earlier runs across a restart.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string logPath = b + "/log/smbd.out";
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const std::string confPath = b + "/smb.conf";
  // -F keeps smbd in the foreground, so the spawned pid is the server itself and waitpid can watch
  // it.
  std::vector<std::string> argv = {"smbd", "-F", "--no-process-group", "-s", confPath};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // smbd signals its whole process group when it ends: give it a group of its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawnp(&pid_, "smbd", &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Polls every 50 ms for up to 30 s. An smbd that exits early is reaped here, and pid_ is cleared
  // so that nothing later signals a pid that is no longer ours.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (portAccepts(port_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return false;
}

std::vector<pid_t> SambaServer::processes() const {
  std::vector<pid_t> found;
  if (pid_ <= 0) return found;
  found.push_back(pid_);
  // Breadth-first over /proc: every process whose parent is already in the list.
  bool grew = true;
  // Passes repeat until one adds nothing, because a child can be listed before its parent. With
  // smbd 500, its child 510 and 510's child 480, the first pass skips 480 and adds 510, the second
  // adds 480, the third ends the loop.
  while (grew) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      if (std::find(found.begin(), found.end(), p) != found.end()) continue;
      const std::string stat = readFile("/proc/" + name + "/stat");
      // The program name stands in parentheses and may itself contain spaces or parentheses, so
      // parsing starts after the last one: "510 (smbd) S 500" leaves "S 500", state then parent.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (std::find(found.begin(), found.end(), ppid) != found.end()) {
        found.push_back(p);
        grew = true;
      }
    }
  }
  return found;
}

// Matches on the command line instead of the parent, since these processes are no longer
// descendants of smbd.
std::vector<pid_t> SambaServer::helpers() const {
  std::vector<pid_t> found;
  const std::string marker = "--configfile=" + root_ + "/smb.conf";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile("/proc/" + name + "/cmdline");
    // Arguments in cmdline end in NUL. Turned into spaces, they let the marker plus a space match
    // a whole argument, so "smb.conf.bak" would not count.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker + " ") != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The kernel still completes new connections into the listening backlog, so a client can connect
// and then wait for an answer.
void SambaServer::freeze() {
  for (pid_t p : processes()) ::kill(p, SIGSTOP);
}

void SambaServer::thaw() {
  for (pid_t p : processes()) ::kill(p, SIGCONT);
}

void SambaServer::stop() {
  if (pid_ <= 0) return;
  // The list is taken before any signal: once smbd dies its children get another parent and can no
  // longer be traced to it.
  const std::vector<pid_t> all = processes();
  // SIGCONT goes along because a frozen process does not act on SIGTERM until it is continued.
  for (pid_t p : all) {
    ::kill(p, SIGCONT);
    ::kill(p, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // smbd gets 10 s to end by itself; after that it is killed and reaped with a blocking wait.
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Descendants are not our children; make sure none outlives the server. smbd also starts
  // samba-dcerpcd on demand, which leaves smbd's family; it runs with our configuration file.
  for (pid_t p : all) {
    if (p != pid_) ::kill(p, SIGKILL);
  }
  for (pid_t p : helpers()) ::kill(p, SIGKILL);
  pid_ = -1;
  // Wait until the port is free again, so a restart can bind it.
  const auto freeBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // This wait is bounded too, so stop() returns after 10 s even if something still accepts on the
  // port.
  while (portAccepts(port_) && std::chrono::steady_clock::now() < freeBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Needs the smb.conf and the account that start() creates; without -a smbpasswd changes an
// existing user.
bool SambaServer::setPassword(const std::string& password) {
  const std::string pw = password + "\n" + password + "\n";
  return runProgram({"smbpasswd", "-c", root_ + "/smb.conf", "-s", kUser}, pw) == 0;
}

SilentListener::SilentListener() {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_.get(), 64);
  socklen_t len = sizeof a;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  int wake[2] = {-1, -1};
  (void)!pipe2(wake, O_CLOEXEC);
  wakeRead_.reset(wake[0]);
  wakeWrite_.reset(wake[1]);
  // Started last, because the loop uses the listening socket and the wake pipe as soon as it runs.
  thread_ = new std::thread([this] { loop(); });
}

void SilentListener::loop() {
  // Keeping the accepted sockets open means a client sees neither data nor end of file, just
  // silence.
  std::vector<base::UniqueFd> held;  // closed when the loop ends
  for (;;) {
    // The poll has no timeout, so the wake pipe is what lets the destructor end the loop. It is
    // looked at before accepting, which could block when no client is waiting.
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c) held.push_back(std::move(c));
  }
}

// One byte wakes the loop. The join comes before the members are destroyed, so the descriptors
// stay open for as long as the thread uses them.
SilentListener::~SilentListener() {
  (void)!::write(wakeWrite_.get(), "x", 1);
  auto* t = static_cast<std::thread*>(thread_);
  t->join();
  delete t;
}

}  // namespace sonarch::smb::testing
