#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace sonarch::base {
namespace {

std::string tempDir() {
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
  EXPECT_FALSE(MkdirAll(root + "/a/b/c"));  // already there
  EXPECT_FALSE(MkdirAll(root + "/a/b/c/"));  // trailing slash
  const std::string relative = "fs_test_relative_" + root.substr(root.rfind('.') + 1);  // under the cwd
  EXPECT_FALSE(MkdirAll(relative + "/x"));
  EXPECT_TRUE(isDir(relative + "/x"));
  std::filesystem::remove_all(relative);
}

TEST(MkdirAll, RefusesAPlainFileOnTheWayWithTheSystemsText) {
  const std::string root = tempDir();
  std::ofstream(root + "/file") << "x";
  EXPECT_EQ(MkdirAll(root + "/file").message(), "mkdir " + root + "/file: not a directory");
  EXPECT_EQ(MkdirAll(root + "/file/sub").message(), "mkdir " + root + "/file: not a directory");
  EXPECT_EQ(MkdirAll("").message(), "mkdir : no such file or directory");
}

TEST(ErrnoText, LowerCaseFirstLetter) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(PathError("open", "/x", EACCES).message(), "open /x: permission denied");
}

}  // namespace
}  // namespace sonarch::base
