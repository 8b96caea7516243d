#include "server/handlers/path_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace sonarch::handlers {

namespace {

constexpr std::string_view kBrowseRoots[] = {"/etc/openvpn", "/etc/wireguard", "/home", "/root",
                                             "/opt",         "/var",           "/tmp"};

// The trees of the operating system: never a recordings directory.
constexpr std::string_view kSystemTrees[] = {"/bin",  "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
                                             "/proc", "/root", "/run", "/sbin", "/sys", "/usr",   "/var"};

// Exactly these directories are refused; folders below them are fine (a user's own folder, /tmp/x).
constexpr std::string_view kSharedParents[] = {"/home", "/tmp", "/var/tmp"};

// Where the appliance writes its own secrets and configuration; the working directory's part is
// relative to it. A recordings directory at or above one would serve them, one below would let FTP
// write beside them.
constexpr std::string_view kSecretPlaces[] = {"/etc/openvpn", "/etc/wireguard"};
constexpr std::string_view kWorkdirSecretPlaces[] = {"data/openvpn"};

}  // namespace

std::optional<std::string> AbsoluteClean(std::string_view p) {
  if (!p.empty() && p[0] == '/') return CleanAbsolute(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  std::string joined(buf);
  joined += '/';
  joined += p;
  return CleanAbsolute(joined);
}

bool IsBrowseAllowed(std::string_view cleanPath) {
  if (cleanPath == "/") return true;
  for (const auto root : kBrowseRoots) {
    if (IsAtOrBelow(cleanPath, root)) return true;
  }
  return false;
}

std::vector<std::string> PasswdHomes(const std::string& passwdPath) {
  std::vector<std::string> homes;
  std::ifstream in(passwdPath);
  std::string line;
  while (std::getline(in, line)) {
    // name:password:uid:gid:gecos:home:shell
    size_t pos = 0;
    for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
      pos = line.find(':', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) continue;
    const size_t end = line.find(':', pos);
    std::string home = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!home.empty() && home[0] == '/') homes.push_back(CleanAbsolute(home));
  }
  return homes;
}

bool IsRecordingsDirAllowed(const std::string& resolved, const std::string& workdir) {
  return IsRecordingsDirAllowed(resolved, workdir, PasswdHomes());
}

bool IsRecordingsDirAllowed(const std::string& resolved, const std::string& workdir,
                            const std::vector<std::string>& homes) {
  if (resolved.empty() || resolved[0] != '/') return false;
  // A place counts where it is named and where it really lies (it may be a link).
  auto equalsPlace = [&](const std::string& place) {
    if (resolved == place) return true;
    auto real = base::RealPath(place);
    return real && resolved == *real;
  };
  auto nearPlace = [&](const std::string& place) {
    auto touches = [&](const std::string& p) { return IsAtOrBelow(p, resolved) || IsAtOrBelow(resolved, p); };
    if (touches(place)) return true;
    auto real = base::RealPath(place);
    return real && touches(*real);
  };
  for (const auto place : kSecretPlaces) {
    if (nearPlace(std::string(place))) return false;
  }
  for (const auto place : kWorkdirSecretPlaces) {
    if (nearPlace(workdir + "/" + std::string(place))) return false;
  }
  for (const auto dir : kSharedParents) {
    if (equalsPlace(std::string(dir))) return false;
  }
  // Every home directory itself: "/home/<name>" by its form, the others from the accounts.
  if (IsAtOrBelow(resolved, "/home") && base::SplitNonEmpty(resolved, "/").size() == 2) return false;
  if (auto realHome = base::RealPath("/home");
      realHome && *realHome != "/" && IsAtOrBelow(resolved, *realHome) &&
      base::SplitNonEmpty(resolved, "/").size() == base::SplitNonEmpty(*realHome, "/").size() + 1) {
    return false;
  }
  for (const auto& home : homes) {
    if (home != "/" && equalsPlace(home)) return false;
  }
  // The working directory and every parent of it ("/" included) hold the store and "logs.json".
  if (IsAtOrBelow(workdir, resolved)) return false;
  const std::string data = workdir + "/data";
  if (IsAtOrBelow(resolved, data)) return false;
  if (auto realData = base::RealPath(data); realData && IsAtOrBelow(resolved, *realData)) return false;
  if (IsAtOrBelow(resolved, workdir)) return true;
  for (const auto tree : kSystemTrees) {
    if (IsAtOrBelow(resolved, tree)) return false;
    // A tree that is itself a link (/bin -> /usr/bin) is refused where it really lies too.
    if (auto real = base::RealPath(std::string(tree)); real && IsAtOrBelow(resolved, *real)) return false;
  }
  return true;
}

std::optional<std::string> AllowedRecordingsDir(const std::string& requested) {
  if (requested.empty() || requested.find('\0') != std::string::npos) return std::nullopt;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  const auto workdir = base::RealPath(cwd);
  const auto clean = AbsoluteClean(requested);
  if (!workdir || !clean) return std::nullopt;
  std::string dir = ResolveExisting(*clean);
  if (!IsRecordingsDirAllowed(dir, *workdir)) return std::nullopt;
  return dir;
}

base::Error MkdirAllNoFollow(const std::string& resolved, mode_t mode) {
  base::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::PathError("mkdir", "/", errno);
  std::string prefix;
  for (const auto name : base::SplitNonEmpty(resolved, "/")) {
    prefix += '/';
    prefix += name;
    const std::string n(name);
    int next = ::openat(dir.get(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), n.c_str(), mode) != 0 && errno != EEXIST) return base::PathError("mkdir", prefix, errno);
      next = ::openat(dir.get(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      struct stat st {};
      // Something other than a directory in the way (a link counts as one: it is never followed).
      if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
          !S_ISLNK(st.st_mode)) {
        err = ENOTDIR;
      }
      return base::PathError("mkdir", prefix, err);
    }
    dir.reset(next);
  }
  return base::NoError();
}

}  // namespace sonarch::handlers
