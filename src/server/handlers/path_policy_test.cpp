/*
 * Checks the path rules for requests, the link-free directory creation and the directory listing.
 * The rules for cleaning and browsing are tested on plain strings, while whatever resolves links
 * or creates directories runs on a temporary tree that the PathFs fixture builds and removes for
 * each test. Expected values in those tests are built from the fixture's real directory, so they
 * hold wherever it lands under /tmp. Cases with fixed paths such as /mnt/usb are only judged, not
 * created.
 */
#include "server/handlers/path_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/handlers/listing.h"

namespace sonarch::handlers {
namespace {

namespace fs = std::filesystem;

TEST(PathPolicy, CleanAbsolute) {
  // Cleaning works on the text alone and never looks at the disk. ".." at the root stays at the
  // root, so "/a/b/../../.." ends as "/", while "..x" is an ordinary name because only a whole
  // component of two dots climbs.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/var/../etc", "/etc"},
      {"/tmp/..x", "/tmp/..x"},
      {"/a/b/../../..", "/"},
      {"/./.", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanAbsolute(in), want) << in;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The results are dereferenced without a check because AbsoluteClean gives nullopt only when
  // getcwd fails, and the assertion above has just shown that it works.
  EXPECT_EQ(*AbsoluteClean("x/../y"), CleanAbsolute(std::string(cwd) + "/y"));
  EXPECT_EQ(*AbsoluteClean("."), CleanAbsolute(cwd));
}

TEST(PathPolicy, BrowseRootsAtSlashBoundaries) {
  // A root must match whole components: "/tmpfoo" starts with the text "/tmp" but is another
  // directory. Being the parent of a root is not enough either, so "/etc" is refused although
  // "/etc/openvpn" is allowed; "/" is the one exception.
  const std::pair<const char*, bool> cases[] = {
      {"/", true},        {"/tmp", true},         {"/tmp/a/b", true},       {"/tmpfoo", false},
      {"/etc", false},    {"/etc/openvpn", true}, {"/etc/openvpnx", false}, {"/etc/wireguard/k", true},
      {"/home", true},    {"/homes", false},      {"/root/.ssh", true},     {"/opt/x", true},
      {"/var/log", true}, {"/usr", false},        {"/proc/1", false},       {"/etc/passwd", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsBrowseAllowed(path), want) << path;
}

// Gives each test its own directory, so files and links left by one test cannot change the outcome
// of another.
class PathFs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sonarch-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The functions under test return resolved paths. If /tmp were itself a link, the mkdtemp name
    // would differ from them and the comparisons would fail, so the real form is kept.
    dir_ = fs::canonical(dir_).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates a file of `size` bytes with its missing parents, and returns its full path. The time
  // is set after the temporary stream has closed, as a later write would replace it.
  std::string write(const std::string& rel, size_t size, time_t mtime) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    // The first entry is the access time, the second the modification time. The extra 250000
    // microseconds let the listing test see that fractions of a second survive.
    struct timeval tv[2] = {{mtime, 0}, {mtime, 250000}};
    EXPECT_EQ(::utimes(p.c_str(), tv), 0);
    return p.string();
  }
  std::string dir_;
};

TEST_F(PathFs, ResolveExistingFollowsLinksAsFarAsThePathExists) {
  fs::create_directories(dir_ + "/real/sub");
  fs::create_directory_symlink("/etc", dir_ + "/toetc");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/toreal");
  write("file", 1, 0);
  // The existing part "toetc" resolves to "/etc", then the missing "new/deeper" is appended as it
  // stands. This is how a link is exposed even when the requested folder does not exist yet.
  EXPECT_EQ(ResolveExisting(dir_ + "/toetc/new/deeper"), "/etc/new/deeper");
  EXPECT_EQ(ResolveExisting(dir_ + "/toreal/sub"), dir_ + "/real/sub");
  EXPECT_EQ(ResolveExisting(dir_ + "/toreal/missing/x"), dir_ + "/real/missing/x");
  EXPECT_EQ(ResolveExisting(dir_ + "/file/below"), dir_ + "/file/below");
  EXPECT_EQ(ResolveExisting("/"), "/");
}

TEST_F(PathFs, RecordingsDirRules) {
  const std::string work = dir_ + "/work";
  fs::create_directories(work + "/data");
  fs::create_directories(dir_ + "/elsewhere-store");
  fs::create_directory_symlink(dir_ + "/elsewhere-store", work + "/data/linked");
  // "/database" inside the working directory passes because it shares only letters with "data",
  // not a component. "/var/tmp/rec" fails because /var is a system tree, whereas folders under
  // /tmp may pass.
  const std::pair<std::string, bool> cases[] = {
      {"/", false},
      {"/etc", false},
      {"/etc/sonarch", false},
      {"/usr/local/rec", false},
      {"/var/tmp/rec", false},
      {"/proc", false},
      {"/root/rec", false},
      {"/run/media", false},
      {"/dev/shm/rec", false},
      {"/bin", false},
      {"/libx32/a", false},
      {"/tmp", false},  // a parent of the working directory
      {dir_, false},
      {work, false},
      {work + "/data", false},
      {work + "/data/sub", false},
      {work + "/recordings", true},
      {work + "/database", true},
      {dir_ + "/other", true},
      {"/mnt/disk1/recordings", true},
      {"/etcetera", true},
      {"/opt/disk1/recordings", true},
  };
  // This overload also reads the machine's /etc/passwd, so an account whose home equals one of the
  // allowed paths would turn that case to false.
  for (const auto& [path, want] : cases) EXPECT_EQ(IsRecordingsDirAllowed(path, work), want) << path;
  // The store may lie behind a link: where "data" really lies is refused too.
  fs::remove_all(work + "/data");
  // remove_all deleted the link "data/linked" but not its target, so "elsewhere-store" still
  // exists and the new "data" link resolves to it.
  fs::create_directory_symlink(dir_ + "/elsewhere-store", work + "/data");
  EXPECT_FALSE(IsRecordingsDirAllowed(dir_ + "/elsewhere-store/x", work));
  // A working directory inside a system tree still allows its own folders.
  EXPECT_TRUE(IsRecordingsDirAllowed("/var/lib/sonarch/recordings", "/var/lib/sonarch"));
  // The "data" check comes before the one that allows the rest of the working directory; in the
  // other order this path would be accepted.
  EXPECT_FALSE(IsRecordingsDirAllowed("/var/lib/sonarch/data/x", "/var/lib/sonarch"));
  // Outside the working directory the system trees apply again, and /var refuses this sibling.
  EXPECT_FALSE(IsRecordingsDirAllowed("/var/lib/other", "/var/lib/sonarch"));
  EXPECT_FALSE(IsRecordingsDirAllowed("relative", "/var/lib/sonarch"));
}

TEST_F(PathFs, RecordingsDirRefusesHomesSharedParentsAndSecretPlaces) {
  const std::string work = dir_ + "/work";
  fs::create_directories(work + "/data");
  // Passed in place of the machine's accounts. Homes are compared for equality only, so the "/"
  // entry does not refuse everything below it.
  const std::vector<std::string> homes = {"/root", "/var/lib/postgresql", "/nonexistent", "/", dir_ + "/svc-home"};
  // A home under /home is recognised by its two components: "/home/victim/" also splits into two
  // and is refused, "/home/u/recordings" has three and passes. "/root/rec" is refused for another
  // reason, as /root is a system tree too.
  const std::pair<std::string, bool> cases[] = {
      // Homes and the places every user shares: refused themselves, folders below them are fine.
      {"/home", false},
      {"/home/victim", false},
      {"/home/victim/", false},  // not clean: never a form the endpoints pass, still refused
      {"/home/u/recordings", true},
      {"/home/u/a/b", true},
      {"/homes/u", true},
      {"/tmp/x", true},
      {"/tmp/x/y", true},
      {"/var/tmp", false},
      {"/root", false},
      {"/root/rec", false},
      {"/mnt/usb", true},
      // Accounts' homes from the passwd file, wherever they are.
      {dir_ + "/svc-home", false},
      {dir_ + "/svc-home/rec", true},
      {"/nonexistent", false},
      {"/nonexistent/rec", true},
      // At or above (or inside) where the appliance keeps VPN secrets and configuration.
      {"/etc/openvpn", false},
      {"/etc/wireguard/sub", false},
      {work + "/data/openvpn", false},
      {work + "/data/openvpn/x", false},
      {work + "/recordings", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsRecordingsDirAllowed(path, work, homes), want) << path;
  // /tmp itself, also when the working directory lies elsewhere.
  EXPECT_FALSE(IsRecordingsDirAllowed("/tmp", "/var/lib/sonarch", {}));
  // /tmp is a shared parent but not a system tree, so only the directory itself is refused.
  EXPECT_TRUE(IsRecordingsDirAllowed("/tmp/rec", "/var/lib/sonarch", {}));
  // A home reached through a link is refused where it really lies, and so is the link.
  fs::create_directories(dir_ + "/real-home");
  fs::create_directory_symlink(dir_ + "/real-home", dir_ + "/home-link");
  EXPECT_FALSE(IsRecordingsDirAllowed(dir_ + "/real-home", work, {dir_ + "/home-link"}));
  EXPECT_TRUE(IsRecordingsDirAllowed(dir_ + "/real-home/rec", work, {dir_ + "/home-link"}));
}

TEST_F(PathFs, PasswdHomesReadsTheSixthField) {
  const std::string passwd = dir_ + "/passwd";
  std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/bash\n"
                           "u:x:1000:1000:A User,,,:/home/u/:/bin/sh\n"
                           "svc:x:998:998::/var/lib/svc:/usr/sbin/nologin\n"
                           "broken line\n"
                           "rel:x:1:1::relative:/bin/false\n"
                           "last:x:2:2::/srv/last\n";
  // The home starts after the fifth colon. "last" has no shell field, so its home runs to the end
  // of the line; "broken line" has too few colons and "relative" does not start with a slash, so
  // both are dropped. "/home/u/" comes back cleaned.
  EXPECT_EQ(PasswdHomes(passwd), (std::vector<std::string>{"/root", "/home/u", "/var/lib/svc", "/srv/last"}));
  EXPECT_TRUE(PasswdHomes(dir_ + "/missing").empty());
}

TEST_F(PathFs, MkdirAllNoFollowCreatesAndNeverFollowsALink) {
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the creation
  // succeeded.
  ASSERT_FALSE(MkdirAllNoFollow(dir_ + "/a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_FALSE(MkdirAllNoFollow(dir_ + "/a/b/c"));  // existing: no error

  write("plain", 1, 0);
  // The message names the component that stopped the walk, not the whole request: "plain" is a
  // file, so "sub" is never tried.
  EXPECT_EQ(MkdirAllNoFollow(dir_ + "/plain/sub").message(), "mkdir " + dir_ + "/plain: not a directory");
  EXPECT_EQ(MkdirAllNoFollow(dir_ + "/plain").message(), "mkdir " + dir_ + "/plain: not a directory");

  // A link that appears after the check (here: is simply there) is not followed.
  fs::create_directories(dir_ + "/target");
  fs::create_directory_symlink(dir_ + "/target", dir_ + "/planted");
  const base::Error err = MkdirAllNoFollow(dir_ + "/planted/new");
  ASSERT_TRUE(err);
  // Only the start of the message is compared, which leaves open which system error a link
  // produces.
  EXPECT_EQ(err.message().rfind("mkdir " + dir_ + "/planted: ", 0), 0u) << err.message();
  EXPECT_FALSE(fs::exists(dir_ + "/target/new"));
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  // A link without a target must not pass for a missing directory. O_NOFOLLOW stops openat at the
  // link itself, so nothing is created at "nowhere".
  EXPECT_TRUE(MkdirAllNoFollow(dir_ + "/dangling"));
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
}

TEST(BrowseListing, SortDirectoriesFirstThenLowerCaseName) {
  std::vector<FileItem> items;
  for (const auto& [name, dir] : std::vector<std::pair<std::string, bool>>{{"b.txt", false},
                                                                           {"Zeta", true},
                                                                           {"alpha", true},
                                                                           {"A.txt", false},
                                                                           {"Яблоко", false},
                                                                           {"арбуз", false},
                                                                           {"_x", false},
                                                                           {"B.TXT", false}}) {
    items.push_back(FileItem{name, "/" + name, dir, 0, {}});
  }
  SortItems(items);
  std::vector<std::string> names;
  for (const auto& f : items) names.push_back(f.Name);
  // "_x" leads the files because '_' (0x5F) sorts before the lowered 'a' (0x61), though it would
  // follow a capital 'A' (0x41). "b.txt" and "B.TXT" have the same lowered name, and the expected
  // order is not their input order.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "_x", "A.txt", "B.TXT", "b.txt", "арбуз", "Яблоко"}));
  EXPECT_EQ(LowerName("ÄÖÜ Straße ЁЖ"), "äöü straße ёж");
  // Bytes that are not valid UTF-8 must come through unchanged: 0xff never occurs in it, and 0xc3
  // is a lead byte with nothing after it.
  EXPECT_EQ(LowerName("bad\xff\xc3"), "bad\xff\xc3");
}

TEST_F(PathFs, ListPathGivesTheEntriesOwnDetailsAndTheTreeWritersBytes) {
  write("Beta.wav", 10, 1700000000);
  write("alpha.txt", 3, 1700000100);
  // The markup characters and quotes are there for the wire comparison below, where both writers
  // have to escape them alike.
  write("<b>&\"q\".txt", 0, 1700000200);
  fs::create_directories(dir_ + "/Sub");
  fs::create_directory_symlink("/etc", dir_ + "/etc-link");
  DirectoryListing l;
  ASSERT_EQ(ListPath(dir_, l), ListError::None);
  EXPECT_EQ(l.CurrentPath, dir_);
  EXPECT_EQ(l.ParentPath, fs::path(dir_).parent_path().string());
  EXPECT_TRUE(l.IsDir);
  ASSERT_EQ(l.Items.size(), 5u);
  EXPECT_EQ(l.Items[0].Name, "Sub");
  EXPECT_TRUE(l.Items[0].IsDir);
  EXPECT_EQ(l.Items[1].Name, "<b>&\"q\".txt");
  EXPECT_EQ(l.Items[2].Name, "alpha.txt");
  EXPECT_EQ(l.Items[2].Size, 3);
  EXPECT_EQ(l.Items[2].Path, dir_ + "/alpha.txt");
  EXPECT_EQ(l.Items[3].Name, "Beta.wav");
  EXPECT_EQ(l.Items[3].ModTime.time_since_epoch(), std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  EXPECT_EQ(l.Items[4].Name, "etc-link");
  EXPECT_FALSE(l.Items[4].IsDir);  // a link is not a directory
  // Two ways of writing the same listing must agree byte for byte, so a change to the fields or
  // escaping of one has to be made in the other.
  EXPECT_EQ(ListingToWire(l), base::ToWire(ToJson(l)));

  DirectoryListing file;
  ASSERT_EQ(ListPath(dir_ + "/alpha.txt", file), ListError::None);
  EXPECT_FALSE(file.IsDir);
  EXPECT_EQ(file.ParentPath, dir_);
  // Listing a file gives one item, the file itself, with its directory as the parent.
  ASSERT_EQ(file.Items.size(), 1u);
  EXPECT_EQ(file.Items[0].Path, dir_ + "/alpha.txt");
  EXPECT_EQ(ListingToWire(file), base::ToWire(ToJson(file)));

  fs::create_directories(dir_ + "/empty");
  DirectoryListing empty;
  ASSERT_EQ(ListPath(dir_ + "/empty", empty), ListError::None);
  // An empty directory has to be written as an empty array, not as null or a missing key.
  EXPECT_NE(ListingToWire(empty).find("\"items\":[]}"), std::string::npos);
  EXPECT_EQ(ListPath(dir_ + "/missing", empty), ListError::NotFound);

  DirectoryListing root;
  ASSERT_EQ(ListPath("/", root), ListError::None);
  EXPECT_EQ(root.ParentPath, "");
  // Joining at the root must not double the slash, as "//etc" would.
  for (const auto& f : root.Items) EXPECT_EQ(f.Path, "/" + f.Name);
}

}  // namespace
}  // namespace sonarch::handlers
