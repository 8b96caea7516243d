/*
 * Exercises descriptor ownership, the write loops and the options of WriteNewFile against real
 * pipes, sockets and a temporary directory. The failures are provoked through the kernel: signals,
 * a closed read end, the umask, planted links and a file-size limit. Signal handlers, umask and
 * limits belong to the whole process, so the tests that change them put the old values back before
 * they end.
 */
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace sonarch::base {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the X's in place, so the template has to be a writable array and not a pointer
// to a literal. The caller removes the directory.
std::string tempDir() {
  char tmpl[] = "/tmp/io_test.XXXXXX";
  return std::string(mkdtemp(tmpl));
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat describes a link itself and not its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// F_GETFD changes nothing and fails on a closed descriptor. The answer holds only as long as
// nothing has reused the number since.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenMovedResetOrReleased) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    // Ownership goes from a to b to c, and the inner scope ends all three, so the check after it
    // sees what their destructors did.
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), p[0]);
    EXPECT_TRUE(isOpen(p[0]));
  }
  EXPECT_FALSE(isOpen(p[0]));  // closed by the last owner only

  UniqueFd w(p[1]);
  // The duplicate is a second number for the same pipe end, which lets the checks tell the
  // descriptor that reset closes from the one it takes over.
  const int other = ::dup(p[1]);
  w.reset(other);
  EXPECT_FALSE(isOpen(p[1]));
  EXPECT_TRUE(isOpen(other));
  EXPECT_EQ(w.release(), other);
  EXPECT_FALSE(w);
  EXPECT_TRUE(isOpen(other));  // released: the caller owns it now
  UniqueFd again(other);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(isOpen(other));
  EXPECT_EQ(again.close(), 0);  // nothing held: nothing closed
}

// A blocked call returns EINTR only when a handler runs. An ignored signal would not interrupt it,
// so an empty handler is needed.
void noop(int) {}

// A writer blocked on a full pipe, interrupted again and again by a handler installed without
// SA_RESTART, still delivers every byte in order.
TEST(WriteAll, DeliversEverythingThroughShortWritesAndInterruptions) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = noop;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  // The same transfer runs once through WriteAll on a pipe and once through SendAll on a socket
  // pair, because send works on sockets only.
  for (const bool socket : {false, true}) {
    int p[2];
    if (socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    } else {
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    }
    UniqueFd rd(p[0]), wr(p[1]);
    // 4 MiB is far more than a pipe or socket buffer normally holds, so the writer has to block
    // and resume many times.
    std::string data(4 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 4096-byte read size, so a
    // lost, doubled or swapped block shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

    std::string got;
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    std::atomic<bool> done{false};
    // Taken here and not in the lambda, where pthread_self would name the interrupter instead of
    // the writing thread.
    const pthread_t self = pthread_self();
    std::thread interrupter([&] {
      while (!done.load()) {
        pthread_kill(self, SIGUSR1);
        std::this_thread::yield();
      }
    });
    const int err = socket ? SendAll(wr.get(), data) : WriteAll(wr.get(), data);
    // The interrupter is stopped and joined before anything else, so the signals end with the
    // write they are meant to disturb.
    done = true;
    interrupter.join();
    // Closing the write end gives the reader its end of file. Joining the reader before this would
    // wait forever.
    wr.reset();
    reader.join();
    EXPECT_EQ(err, 0) << socket;
    EXPECT_TRUE(got == data) << socket << ": " << got.size() << " of " << data.size() << " bytes";
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(WriteAll, ReportsTheFailedWritesErrno) {
  struct sigaction ign {
  }, old{};
  // With the default action SIGPIPE would end the test process. Ignored, it lets the write return
  // EPIPE.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  UniqueFd wr(p[1]);
  EXPECT_EQ(WriteAll(wr.get(), "x"), EPIPE);
  EXPECT_EQ(WriteAll(wr.get(), ""), 0);  // nothing to write: no call made
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(WriteNewFile, CreatesWithTheModeAndRefusesWhatIsThere) {
  const std::string dir = tempDir();
  // A mask of 077 clears the group and other bits, so a file asked for with 0644 is created as
  // 0600 unless fchmod sets the mode again.
  const mode_t oldMask = ::umask(077);
  struct Case {
    const char* name;
    NewFileOptions opts;
    mode_t mode;
    mode_t want;
  };
  NewFileOptions chmod;
  chmod.chmod = true;
  NewFileOptions renamed;
  renamed.rename = true;
  renamed.sync = true;
  const Case cases[] = {
      {"plain", {}, 0600, 0600},
      {"umask narrows", {}, 0644, 0600},
      {"chmod widens past the umask", chmod, 0644, 0644},
      {"renamed", renamed, 0600, 0600},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    EXPECT_FALSE(WriteNewFile(path, "secret\n", c.mode, c.opts)) << c.name;
    EXPECT_EQ(readFile(path), "secret\n") << c.name;
    EXPECT_EQ(modeOf(path), c.want) << c.name;
  }
  ::umask(oldMask);

  // Exclusive: an existing file or a link planted at the path is an error and stays as it was.
  const std::string target = dir + "/target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir + "/link");
  fs::create_symlink(dir + "/nowhere", dir + "/dangling");
  // With O_CREAT and O_EXCL, open fails with EEXIST on a link as well, even one that points
  // nowhere. The three names therefore give the same error text.
  for (const char* name : {"target", "link", "dangling"}) {
    const std::string path = dir + "/" + name;
    const Error err = WriteNewFile(path, "new", 0600);
    EXPECT_EQ(err.message(), "open " + path + ": file exists") << name;
  }
  EXPECT_EQ(readFile(target), "keep");
  // Following the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir + "/nowhere"));
  EXPECT_FALSE(WriteNewFile(dir + "/missing/x", "new", 0600).message().empty());
  EXPECT_EQ(WriteNewFile(dir + "/missing/x", "new", 0600).message(),
            "open " + dir + "/missing/x: no such file or directory");
  fs::remove_all(dir);
}

TEST(WriteNewFile, ReplaceAndRenameNeverWriteThroughALink) {
  const std::string dir = tempDir();
  const std::string target = dir + "/target";
  std::ofstream(target) << "keep";
  NewFileOptions replace;
  replace.replace = true;
  NewFileOptions rename;
  rename.rename = true;
  // Both ways of overwriting meet a regular file first and then a link to target. Replace unlinks
  // the old entry, while rename puts the new file over it.
  for (const auto& [name, opts] : {std::pair{"replace", replace}, std::pair{"rename", rename}}) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "old";
    EXPECT_FALSE(WriteNewFile(path, "new", 0600, opts)) << name;
    EXPECT_EQ(readFile(path), "new") << name;
    fs::remove(path);
    fs::create_symlink(target, path);
    EXPECT_FALSE(WriteNewFile(path, "new", 0600, opts)) << name;
    EXPECT_FALSE(fs::is_symlink(path)) << name;  // the link itself was replaced
    EXPECT_EQ(readFile(path), "new") << name;
  }
  EXPECT_EQ(readFile(target), "keep");
  // The renaming writer leaves no temporary file behind, also when its rename fails.
  fs::create_directory(dir + "/adir");
  std::ofstream(dir + "/adir/f") << "x";
  // A file cannot be renamed over a directory, so the steps before succeed and the rename is the
  // one that fails, with a finished temporary file to clean up.
  const Error err = WriteNewFile(dir + "/adir", "new", 0600, rename);
  EXPECT_EQ(err.message(), "rename " + dir + "/adir: is a directory");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 4u);  // target, replace, rename, adir
  fs::remove_all(dir);
}

// A write that fails half way (the file-size limit) is reported; the partial file is removed
// unless the writer keeps it.
TEST(WriteNewFile, FailedWriteRemovesThePartialFileUnlessKept) {
  const std::string dir = tempDir();
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  // Going past the limit raises SIGXFSZ, which ends the process by default. Ignored, it leaves the
  // write to fail with EFBIG.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Of the ten bytes the first write stores four, "0123", and the retry with the other six fails.
  // Lowering only the soft limit allows it to be raised again without privileges.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  NewFileOptions keep;
  keep.removeOnError = false;
  NewFileOptions renamed;
  renamed.rename = true;
  // The three results are collected first and checked after the limit is lifted, because it
  // applies to other files this process writes too.
  const Error removed = WriteNewFile(dir + "/a", "0123456789", 0600);
  const Error kept = WriteNewFile(dir + "/b", "0123456789", 0600, keep);
  const Error viaTemp = WriteNewFile(dir + "/c", "0123456789", 0600, renamed);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(removed.message(), "write " + dir + "/a: file too large");
  EXPECT_FALSE(fs::exists(dir + "/a"));
  EXPECT_EQ(kept.message(), "write " + dir + "/b: file too large");
  EXPECT_EQ(readFile(dir + "/b"), "0123");
  // The suffix is random, so only the start of the message is compared. It names the temporary
  // file because the rename was never reached.
  EXPECT_EQ(viaTemp.message().rfind("write " + dir + "/c.tmp-", 0), 0u) << viaTemp.message();
  EXPECT_FALSE(fs::exists(dir + "/c"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // only b
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sonarch::base
