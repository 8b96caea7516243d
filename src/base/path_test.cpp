#include "base/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sonarch::base {
namespace {

namespace fs = std::filesystem;

TEST(CleanPath, Cases) {
  const struct {
    const char* in;
    const char* clean;
    const char* absolute;
  } cases[] = {
      {"", ".", "/"},
      {".", ".", "/"},
      {"/", "/", "/"},
      {"//a//b/", "/a/b", "/a/b"},
      {"/a/./b/../c", "/a/c", "/a/c"},
      {"/../..", "/", "/"},
      {"/a/../../b", "/b", "/b"},
      {"a/b", "a/b", "/a/b"},
      {"a/..", ".", "/"},
      {"../a", "../a", "/a"},
      {"a/../../b", "../b", "/b"},
      {"../../x/..", "../..", "/"},
      {"./a/", "a", "/a"},
      {"/a/..b/.c", "/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << '"' << c.in << '"';
    EXPECT_EQ(CleanAbsolute(c.in), c.absolute) << '"' << c.in << '"';
  }
}

TEST(IsAtOrBelow, Cases) {
  const struct {
    const char* path;
    const char* root;
    bool below;
  } cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
      {"/", "/", true},        {"/x", "/", true},        {"x", "/", false},        {"", "/", false},
      {"/a/b/", "/a/b", true}, {"/ab", "/a", false},     {"/a", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAtOrBelow(c.path, c.root), c.below) << c.path << " in " << c.root;
}

TEST(ResolveExisting, FollowsTheDeepestExistingPartAndKeepsTheRest) {
  char tmpl[] = "/tmp/path_test.XXXXXX";
  const std::string dir = *RealPath(mkdtemp(tmpl));
  fs::create_directories(dir + "/real/sub");
  fs::create_directory_symlink(dir + "/real", dir + "/link");
  fs::create_symlink(dir + "/nowhere", dir + "/dangling");
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {dir + "/real/sub", dir + "/real/sub"},
      {dir + "/link/sub", dir + "/real/sub"},
      {dir + "/link/new/deeper", dir + "/real/new/deeper"},
      {dir + "/dangling/x", dir + "/dangling/x"},  // a dangling link is not followed: its parent is
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveExisting(c.in), c.out) << c.in;
  EXPECT_EQ(RealPath(dir + "/link"), dir + "/real");
  EXPECT_FALSE(RealPath(dir + "/dangling"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sonarch::base
