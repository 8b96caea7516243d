#include "vpn/openvpn_config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/vformat.h"

namespace sonarch::vpn {

namespace {

using base::Error;

// Directives that never reach openvpn. Programs and scripts (openvpn runs them as root), code it would
// load, another configuration, files it would write as root, and what the client sets itself (daemon,
// log). setenv goes too: it only feeds scripts, and "setenv opt X" would hand X to openvpn unseen.
// dev-node opens an arbitrary device node; genkey writes a key file and exits.
constexpr const char* kLeftOut[] = {
    "up",
    "down",
    "ipchange",
    "route-up",
    "route-pre-down",
    "client-connect",
    "client-disconnect",
    "learn-address",
    "auth-user-pass-verify",
    "tls-verify",
    "tls-crypt-v2-verify",
    "plugin",
    "engine",
    "providers",
    "config",
    "script-security",
    "setenv",
    "setenv-safe",
    "iproute",
    "cd",
    "chroot",
    "daemon",
    "log",
    "log-append",
    "writepid",
    "status",
    "tmp-dir",
    "replay-persist",
    "tls-export-cert",
    "ifconfig-pool-persist",
    "client-config-dir",
    "auth-gen-token-secret",
    "genkey",
    "dev-node",
};
// Whole families: the management interface (its own listener, password files, hooks) and PKCS#11
// (pkcs11-providers loads a shared library; the rest of the family needs it).
constexpr const char* kLeftOutFamilies[] = {"management", "pkcs11-"};

// Directives that read a file: the argument that names it (1 = the first after the directive), and
// whether it may name a directory.
struct FileArg {
  size_t index;
  bool directory;
};
const std::map<std::string, FileArg, std::less<>>& fileDirectives() {
  static const auto* m = new std::map<std::string, FileArg, std::less<>>{
      {"ca", {1, false}},
      {"capath", {1, true}},
      {"cert", {1, false}},
      {"key", {1, false}},
      {"pkcs12", {1, false}},
      {"dh", {1, false}},
      {"tls-auth", {1, false}},
      {"tls-crypt", {1, false}},
      {"tls-crypt-v2", {1, false}},
      {"secret", {1, false}},
      {"extra-certs", {1, false}},
      {"crl-verify", {1, false}},
      {"auth-user-pass", {1, false}},
      {"askpass", {1, false}},
      {"http-proxy-user-pass", {1, false}},
      {"http-proxy", {3, false}},
      {"socks-proxy", {3, false}},
  };
  return *m;
}

// Arguments that name no file.
bool namesNoFile(const std::string& directive, const std::string& arg) {
  if (arg == "[inline]" || arg == "[[INLINE]]" || arg == "stdin") return true;
  if (directive == "http-proxy") return arg == "auto" || arg == "auto-nct";
  if (directive == "dh") return arg == "none";
  return false;
}

bool optionShaped(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A line split the way openvpn splits it: blanks separate, "…" (with \ escapes) and '…' quote, \ escapes
// outside quotes, and # or ; at the start of a token ends the line. nullopt for an open quote.
std::optional<std::vector<std::string>> tokens(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') break;
    std::string tok;
    char quote = 0;
    if (c == '"' || c == '\'') {
      quote = static_cast<char>(c);
      ++i;
    }
    bool closed = quote == 0;
    while (i < line.size()) {
      const char d = line[i];
      if (quote == 0 && std::isspace(static_cast<unsigned char>(d))) break;
      if (quote != 0 && d == quote) {
        ++i;
        closed = true;
        break;
      }
      if (d == '\\' && quote != '\'' && i + 1 < line.size()) {
        tok += line[i + 1];
        i += 2;
        continue;
      }
      tok += d;
      ++i;
    }
    if (!closed) return std::nullopt;
    out.push_back(std::move(tok));
  }
  return out;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

std::string cwd() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return "/";
  return buf;
}

bool within(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

Error malformed(size_t line) { return base::Errorf("config file is malformed: line {}", line); }

}  // namespace

std::string OpenVPNPrivateDir() { return cwd() + "/data/openvpn"; }

std::string OpenVPNCredentialsPath() { return OpenVPNPrivateDir() + "/auth.txt"; }

bool IsReadablePlace(const std::string& path, bool directory) {
  if (path.empty()) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const std::string real = realPath(path.front() == '/' ? path : cwd() + "/" + path);
  if (real.empty()) return false;
  const std::string data = realPath(cwd() + "/data");
  for (const std::string& dir : {std::string("/proc"), std::string("/sys"), std::string("/dev"), std::string("/run"),
                                 data.empty() ? cwd() + "/data" : data}) {
    if (within(real, dir)) return false;
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) || (directory && S_ISDIR(st.st_mode));
}

base::Result<std::string> ReadConfigFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return base::Errorf("config file path is not absolute: {}", path);
  const Error notFound = base::Errorf(base::ErrorKind::NotFound, "config file not found: {}", path);
  if (!IsReadablePlace(path)) return notFound;
  const std::string real = realPath(path);
  // Opened without blocking and without following a link, then checked on the descriptor: a FIFO, a
  // device or a link swapped in after the check by name is never read.
  const base::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return notFound;
  struct stat st {};
  char opened[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(self.c_str(), opened, sizeof opened - 1);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || n <= 0 ||
      std::string(opened, static_cast<size_t>(n)) != real) {
    return notFound;
  }
  const Error tooLarge = base::Errorf("config file is too large: {}", path);
  if (st.st_size > static_cast<off_t>(kMaxConfigFileSize)) {
    return tooLarge;
  }
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return notFound;
    }
    if (got == 0) break;
    content.append(buf, static_cast<size_t>(got));
    if (content.size() > kMaxConfigFileSize) {
      return tooLarge;
    }
  }
  return content;
}

bool IsNotFoundError(const Error& err) { return err.is(base::ErrorKind::NotFound); }

base::Result<FilteredConfig> FilterOpenVPNConfig(std::string_view text, const std::string& credentialsPath) {
  if (text.find('\0') != std::string_view::npos) {
    // openvpn would end the line at the NUL; say where the first one is.
    size_t line = 1;
    for (size_t i = 0; i < text.find('\0'); ++i) line += text[i] == '\n';
    return malformed(line);
  }
  FilteredConfig out;
  const bool credentials = !credentialsPath.empty();
  auto leaveOut = [&](const std::string& name) {
    for (const auto& n : out.leftOut) {
      if (n == name) return;
    }
    out.leftOut.push_back(name);
  };
  auto leftOutName = [](const std::string& name) -> std::string {
    for (const char* d : kLeftOut) {
      if (name == d) return name;
    }
    for (const char* f : kLeftOutFamilies) {
      if (name.rfind(f, 0) == 0) return f;
    }
    return "";
  };

  std::string body;
  bool first = true;
  auto keep = [&](std::string_view line) {
    if (!first) body += '\n';
    body += line;
    first = false;
  };
  // The inline block being read: its closing tag, whether its lines are dropped, and whether it is a
  // <connection> block (whose lines are directives, filtered like the rest).
  std::string closeTag;
  bool dropBlock = false;
  bool inConnection = false;
  size_t start = 0;
  for (size_t number = 1;; ++number) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const bool last = nl == std::string_view::npos;
    start = last ? text.size() : nl + 1;
    if (line.size() > kMaxConfigLine) return malformed(number);
    std::string_view parsed = line;
    if (number == 1 && parsed.rfind("\xEF\xBB\xBF", 0) == 0) parsed.remove_prefix(3);

    if (!closeTag.empty()) {  // inside a verbatim block: only its end matters
      size_t b = 0;
      while (b < parsed.size() && std::isspace(static_cast<unsigned char>(parsed[b]))) ++b;
      const bool ends = base::AsciiLower(parsed.substr(b)).rfind(closeTag, 0) == 0;
      if (!dropBlock) keep(line);
      if (ends) closeTag.clear();
      if (last) break;
      continue;
    }

    auto toks = tokens(parsed);
    if (!toks) return malformed(number);
    if (toks->empty()) {  // blank line or comment
      if (!(credentials && line.find("auth-user-pass") != std::string_view::npos)) keep(line);
      if (last) break;
      continue;
    }
    std::string name = (*toks)[0];
    if (name.rfind("--", 0) == 0) name.erase(0, 2);
    name = base::AsciiLower(name);

    if (name.size() > 2 && name.front() == '<' && name.back() == '>') {
      const bool closing = name[1] == '/';
      const std::string tag = name.substr(closing ? 2 : 1, name.size() - (closing ? 3 : 2));
      if (!optionShaped(tag)) return malformed(number);
      if (tag == "connection") {
        if (closing != inConnection) return malformed(number);
        inConnection = !closing;
        keep(line);
      } else {
        // A block inside <connection> could hide that block's end from this reader: openvpn ends the
        // connection at the first "</connection>", wherever it stands.
        if (closing || inConnection) return malformed(number);
        closeTag = "</" + tag + ">";
        const std::string family = leftOutName(tag);
        dropBlock = !family.empty() || (credentials && tag == "auth-user-pass");
        if (!family.empty()) leaveOut(family);
        if (!dropBlock) keep(line);
      }
      if (last) break;
      continue;
    }
    if (!optionShaped(name)) return malformed(number);

    if (credentials && line.find("auth-user-pass") != std::string_view::npos) {
      if (name == "auth-user-pass-verify") leaveOut(name);
    } else if (const std::string family = leftOutName(name); !family.empty()) {
      leaveOut(family);
    } else {
      const auto& files = fileDirectives();
      if (auto it = files.find(name); it != files.end() && toks->size() > it->second.index) {
        const std::string& arg = (*toks)[it->second.index];
        const bool directory =
            it->second.directory || (name == "crl-verify" && toks->size() > 2 && (*toks)[2] == "dir");
        if (!namesNoFile(name, arg) && !IsReadablePlace(arg, directory))
          return base::Errorf("config file refers to a file that cannot be used: {}", name);
      }
      keep(line);
    }
    if (last) break;
  }
  if (!closeTag.empty() || inConnection) return base::Error("config file is malformed: an inline block is not closed");
  out.text = std::move(body);
  return out;
}

}  // namespace sonarch::vpn
