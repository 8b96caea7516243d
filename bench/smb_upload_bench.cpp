// Uploads one large file (200 MiB by default) to a local Samba share through SMBClient::UploadFile and
// through `smbclient put`, alternately, and prints the times and the ratio of the two speeds.
//
//   build/bench/smb_upload_bench [MiB] [rounds]
//
// Needs root, smbd, smbpasswd and smbclient. Ratio = smbclient's time / UploadFile's time: 1.0 means
// the same speed, above 1.0 means UploadFile is faster.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "database/database.h"
#include "logger/logger.h"
#include "smb/samba_fixture.h"
#include "smb/smb_client.h"

// libsmbclient keeps a little memory of its own for the life of the process (and about 116 bytes
// per failed session set-up); LeakSanitizer is told so, nothing of ours is hidden.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\nleak:libsmbclient.so\n"; }

namespace fs = std::filesystem;
using namespace sonarch;
using Clock = std::chrono::steady_clock;

namespace {

void quietLog(std::string_view) {}

bool writeRandomFile(const std::string& path, size_t mib) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  uint64_t x = 88172645463325252ull;
  for (size_t m = 0; m < mib; ++m) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&buf[i], &x, 8);
    }
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  ::signal(SIGPIPE, SIG_IGN);
  if (!smb::testing::SambaServer::available() || ::access("/usr/bin/smbclient", X_OK) != 0) {
    std::fprintf(stderr, "needs root, smbd, smbpasswd and smbclient\n");
    return 2;
  }
  smb::testing::SambaServer server;
  if (!server.start()) {
    std::fprintf(stderr, "smbd did not start\n");
    return 1;
  }
  const std::string work = smb::testing::makeTempDir("sonarch-smb-bench");
  logger::Init(work + "/logs.json");
  auto db = database::DB::Open(work + "/data", "sonarch.db");
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().str().c_str());
    return 1;
  }
  fs::create_directories(work + "/recordings/bench");
  const std::string local = work + "/recordings/bench/big.wav";
  if (!writeRandomFile(local, mib)) {
    std::fprintf(stderr, "cannot write %s\n", local.c_str());
    return 1;
  }
  // smbclient reads the account from a file, so the password is on no command line.
  const std::string authFile = work + "/auth";
  {
    const int fd = ::open(authFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string text = std::string("username = ") + smb::testing::SambaServer::kUser +
                             "\npassword = " + smb::testing::SambaServer::kPassword + "\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    ::close(fd);
  }

  smb::SMBClient client([&] { return *db; });
  smb::SMBConfig config;
  config.Enabled = true;
  config.Server = "127.0.0.1";
  config.Port = server.port();
  config.Username = smb::testing::SambaServer::kUser;
  config.Password = smb::testing::SambaServer::kPassword;
  config.Share = smb::testing::SambaServer::kShare;
  base::SetLogSinkForTest(&quietLog);
  ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), STDERR_FILENO);  // keep the process log out of the table
  if (base::Error err = client.UpdateConfig(config)) {
    std::printf("the configuration was refused: %s\n", err.message().c_str());
    return 1;
  }
  client.waitForTasks();
  if (!client.IsConnected()) {
    std::printf("the uploader did not connect\n");
    return 1;
  }

  std::vector<double> ours, theirs;
  const std::string original = smb::testing::readFile(local);
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    const base::Error err = client.UploadFile(local, "bench", "big.wav");
    ours.push_back(seconds(Clock::now() - t0));
    if (err) {
      std::printf("UploadFile failed: %s\n", err.str().c_str());
      return 1;
    }
    if (smb::testing::readFile(server.shareDir() + "/bench/big.wav") != original) {
      std::printf("uploaded copy differs\n");
      return 1;
    }

    t0 = Clock::now();
    const int rc = smb::testing::runProgram({"smbclient", "//127.0.0.1/" + std::string(smb::testing::SambaServer::kShare),
                                             "-p", std::to_string(server.port()), "-A", authFile, "-m", "SMB3", "-c",
                                             "put " + local + " bench/put.wav"});
    theirs.push_back(seconds(Clock::now() - t0));
    if (rc != 0) {
      std::printf("smbclient put failed (%d)\n", rc);
      return 1;
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double o = ours[ours.size() / 2], t = theirs[theirs.size() / 2];
  std::printf("file            %zu MiB, %d rounds (alternating)\n", mib, rounds);
  std::printf("UploadFile      median %.3f s (%.0f MiB/s), best %.3f s\n", o, mib / o, ours.front());
  std::printf("smbclient put   median %.3f s (%.0f MiB/s), best %.3f s\n", t, mib / t, theirs.front());
  std::printf("ratio           %.2f x by medians, %.2f x by best times  (goal >= 0.90)\n", t / o,
              theirs.front() / ours.front());
  base::IgnoreError(client.Stop(), "the figures are printed already");
  fs::remove_all(work);
  return 0;
}
