/*
 * Exercises the directory helpers on real temporary trees and checks both the text and the kind of
 * the errors they return. An Error converts to true on failure, so EXPECT_FALSE around MkdirAll
 * means that it succeeded. The OpenDirBelow cases run from one table over a shared tree of
 * directories and links, and the last tests pin how errno values map to kinds and how Error and
 * Result expose them.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace sonarch::base {
namespace {

std::string tempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/fs_test.XXXXXX";
  return std::string(mkdtemp(tmpl));
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MkdirAll, CreatesParentsAndAcceptsExistingDirectories) {
  const std::string root = tempDir();
  EXPECT_FALSE(MkdirAll(root + "/a/b/c"));
  EXPECT_TRUE(isDir(root + "/a/b/c"));
  EXPECT_FALSE(MkdirAll(root + "/a/b/c"));                                              // already there
  EXPECT_FALSE(MkdirAll(root + "/a/b/c/"));                                             // trailing slash
  // Reuses mkdtemp's random suffix, so runs sharing a working directory do not collide:
  // "/tmp/fs_test.Ab12Cd" gives "fs_test_relative_Ab12Cd".
  const std::string relative = "fs_test_relative_" + root.substr(root.rfind('.') + 1);  // under the cwd
  EXPECT_FALSE(MkdirAll(relative + "/x"));
  EXPECT_TRUE(isDir(relative + "/x"));
  std::filesystem::remove_all(relative);
}

TEST(MkdirAll, RefusesAPlainFileOnTheWayWithTheSystemsText) {
  const std::string root = tempDir();
  std::ofstream(root + "/file") << "x";
  EXPECT_EQ(MkdirAll(root + "/file").message(), "mkdir " + root + "/file: not a directory");
  // The message names the file that blocks the way, not the path asked for: stat on "file/sub"
  // fails, the recursion reaches "file" and its error is passed up unchanged.
  EXPECT_EQ(MkdirAll(root + "/file/sub").message(), "mkdir " + root + "/file: not a directory");
  EXPECT_EQ(MkdirAll("").message(), "mkdir : no such file or directory");
}

TEST(OpenDirBelow, OnlyDirectoriesWhoseRealPathIsBelowTheRealRoot) {
  namespace fs = std::filesystem;
  const std::string base = tempDir();
  const std::string root = base + "/rec";
  fs::create_directories(root + "/ch/deeper");
  fs::create_directories(base + "/outside");
  std::ofstream(root + "/file") << "x";
  // Links are made both ways, out of the root and within it, because the decision rests on the
  // resolved path and not on how the path is spelled.
  fs::create_directory_symlink(base + "/outside", root + "/evil");
  fs::create_directory_symlink(root + "/ch", root + "/alias");
  fs::create_directory_symlink("/etc", root + "/etc");
  fs::create_directory_symlink(root, base + "/rootlink");
  struct Case {
    std::string root, dir;
    int want;  // 0: a descriptor, else the failure's -errno
  } cases[] = {
      {root, root + "/ch", 0},
      {root, root + "/ch/deeper", 0},
      {root, root + "/alias", 0},             // a link that stays inside
      {base + "/rootlink", root + "/ch", 0},  // the root itself through a link
      {root, root + "/evil", -ENOENT},        // a link that leads out
      {root, root + "/etc", -ENOENT},
      {root, root + "/ch/../../outside", -ENOENT},
      {root, root, -ENOENT},  // the root is not below itself
      {root, root + "/missing", -ENOENT},
      {root, root + "/file", -ENOTDIR},
      {base + "/no-root", root + "/ch", -ENOENT},
  };
  // A plain file fails with ENOTDIR at the open, before its location is judged; a directory
  // outside the root is reported as ENOENT, just like a missing one.
  for (const auto& c : cases) {
    const auto fd = OpenDirBelow(c.root, c.dir);
    if (c.want == 0) {
      ASSERT_TRUE(fd.ok()) << c.dir << ": " << fd.error().message();
      EXPECT_GE(*fd, 0) << c.dir;
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd.ok()) << c.dir;
      // OpenDirBelow's message is the bare errno text, without the operation or path that
      // PathError adds.
      EXPECT_EQ(fd.error().message(), ErrnoText(-c.want)) << c.dir;
      EXPECT_EQ(fd.error().kind(), KindOfErrno(-c.want)) << c.dir;
    }
  }
  // remove_all deletes symbolic links without following them, so the link to /etc goes and its
  // target stays.
  fs::remove_all(base);
}

TEST(ErrnoText, LowerCaseFirstLetter) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(PathError("open", "/x", EACCES).message(), "open /x: permission denied");
}

// The kind comes from the errno value; the texts stay those of the C library.
TEST(ErrorKind, ErrnoErrorsCarryTheKindOfTheirCause) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  // EACCES stands for the values without a kind of their own, which KindOfErrno sends to Other.
  for (const Case& c :
       {Case{ENOENT, ErrorKind::NotFound}, Case{EEXIST, ErrorKind::AlreadyExists}, Case{ETIMEDOUT, ErrorKind::TimedOut},
        Case{EPIPE, ErrorKind::Closed}, Case{ECONNRESET, ErrorKind::Closed}, Case{EACCES, ErrorKind::Other}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(PathError("open", "/x", c.err).kind(), c.kind);
    EXPECT_EQ(PathError("open", "/x", c.err).message(), "open /x: " + ErrnoText(c.err));
    EXPECT_EQ(ErrnoError(c.err).kind(), c.kind);
    // ErrnoError keeps strerror's capital, unlike PathError, whose text goes through ErrnoText.
    EXPECT_EQ(ErrnoError(c.err).message(), std::strerror(c.err));
  }
  EXPECT_EQ(ErrnoError(EPIPE).message(), "Broken pipe");
}

TEST(ErrorKind, KindIsBesideTheTextNotPartOfIt) {
  EXPECT_EQ(Error().kind(), ErrorKind::None);
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Other);
  EXPECT_EQ(Error(ErrorKind::None, "x").kind(), ErrorKind::Other);  // a failure always has a kind
  const Error found = Errorf(ErrorKind::NotFound, "no {} here", "file");
  EXPECT_EQ(found.message(), "no file here");
  EXPECT_TRUE(found.is(ErrorKind::NotFound));
  EXPECT_FALSE(found.is(ErrorKind::Other));
  // The left side has kind NotFound and the right side Other, so this fails if operator== ever
  // starts comparing kinds.
  EXPECT_EQ(found, Error("no file here"));  // equal texts are equal errors
  EXPECT_EQ(fmt::format("{}", found), "no file here");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  const Result<int> r = found;
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  // A Result holding a value still answers error(), with a shared empty Error, so callers may ask
  // for the kind without checking ok() first.
  EXPECT_TRUE(Result<int>(1).error().is(ErrorKind::None));
}

}  // namespace
}  // namespace sonarch::base
