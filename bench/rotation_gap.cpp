// The pause between two files of an auto-restarting channel, measured from the files themselves.
//
// A channel records 2 s files from arecord's "default" (a PulseAudio daemon of the benchmark's own,
// null sink and sine source) with auto-restart, for 21 files, twice: with a device check that always
// passes (goal: max gap <= 1.05 x the pause), and with the device test that the start endpoint and the
// restore pass (goal: <= 1.05 x (pause + the test recording's own time, measured in the same run)).
// The name-to-first-sample offset shows how late the first sample comes after the time in the name.
// For each pair, the gap is the time from the end of file N (its last write, when arecord closed it on
// SIGTERM) to the start of file N+1 (its birth time: arecord creates it as it opens the device, just
// before the first sample). The sample-based figure (file N's birth plus its samples) is printed beside
// it; the sine source renders about a second ahead at every stream start, so that one reads too short
// by about that much.
//
// Run: build/bench/bench_rotation_gap [files]   (needs pulseaudio, pactl, arecord; leaves nothing behind)

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "database/database.h"
#include "devices/device_manager.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "recorder/channel.h"
#include "recorder/wav.h"

using namespace sonarch;
using namespace std::chrono_literals;

namespace {

void quiet(std::string_view) {}

bool run(const std::vector<std::string>& argv) {
  auto r = base::RunWithTimeout(argv, 20s);
  if (!r.ok() || !r->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.ok() ? r->output.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// Birth and last-write times of a file, in seconds since the epoch.
bool fileTimes(const std::string& path, double& born, double& written) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) {
    return false;
  }
  born = sx.stx_btime.tv_sec + sx.stx_btime.tv_nsec / 1e9;
  written = sx.stx_mtime.tv_sec + sx.stx_mtime.tv_nsec / 1e9;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  char tmpl[] = "/tmp/sonarch-bench-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  if (::chdir(work.c_str()) != 0) return 1;
  const std::string runtime = work + "/xdg";
  ::mkdir(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);

  if (!run({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n", "--load=module-null-sink sink_name=nullsink",
            "--load=module-native-protocol-unix"}) ||
      !run({"pactl", "load-module", "module-sine-source", "source_name=sine", "rate=8000"}) ||
      !run({"pactl", "set-default-source", "sine"}) ||
      !run({"arecord", "-q", "-D", "default", "-d", "1", "-t", "wav", work + "/warmup.wav"})) {
    return 1;
  }

  base::SetLogSinkForTest(&quiet);
  ::freopen("/dev/null", "w", stderr);  // the engine's log lines are not the benchmark's output
  logger::Init("logs.json");
  database::DB* db = database::GetDB();
  const auto pause = optimization::GetTimings().autoRestartDelay;

  const double pauseS = std::chrono::duration<double>(pause).count();
  auto report = [&](const char* name, std::vector<double> v, double reference) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double g : v) sum += g;
    std::fprintf(stdout, "  %-34s mean %.3f s  median %.3f s  max %.3f s  (max / %.3f s = %.3f)\n", name,
                 sum / v.size(), v[v.size() / 2], v.back(), reference, v.back() / reference);
  };

  // One channel of `files` files with the given device check; prints its gaps against `reference`.
  auto measure = [&](const std::string& id, const recorder::DeviceCheckFunc& check, double reference) -> bool {
    auto ch = recorder::NewChannel(id, id, "default", 2, 8000, 1, "economy", true, work + "/recordings");
    if (base::Error err = ch->StartRecording(work + "/recordings", check)) {
      std::printf("start failed: %s\n", err.message().c_str());
      return false;
    }
    auto rowsNow = [&] {
      auto r = db->GetRecordingsByChannel(id, 1000);
      return r.ok() ? *r : std::vector<database::RecordingDB>{};
    };
    while (rowsNow().size() < static_cast<size_t>(files) + 1) std::this_thread::sleep_for(100ms);
    ch->StopRecording();

    auto rows = rowsNow();
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    rows.resize(files);
    std::vector<double> gaps, sampleGaps, nameOffsets;
    for (int i = 0; i < files; ++i) {
      double bornN, endN;
      if (!fileTimes(rows[i].FilePath, bornN, endN)) {
        std::printf("no birth times on this file system\n");
        return false;
      }
      // The name is the local start time to the second, taken before the device check.
      struct tm tm {};
      if (::strptime(rows[i].Filename.c_str(), "%Y-%m-%d %H-%M-%S", &tm)) {
        tm.tm_isdst = -1;
        nameOffsets.push_back(bornN - static_cast<double>(::mktime(&tm)));
      }
      if (i + 1 == files) break;
      double bornNext, endNext;
      if (!fileTimes(rows[i + 1].FilePath, bornNext, endNext)) return false;
      gaps.push_back(bornNext - endN);
      if (auto w = recorder::ReadWavInfo(rows[i].FilePath)) sampleGaps.push_back(bornNext - (bornN + w->seconds()));
    }
    std::fprintf(stdout, "%s: files %d, gaps %zu\n", id.c_str(), files, gaps.size());
    report("end of N -> start of N+1:", gaps, reference);
    report("sample-based (source burst):", sampleGaps, reference);
    report("name -> first sample (1 s names):", nameOffsets, reference);
    return true;
  };

  // The device test's own time, measured here (the real starts run it before every file).
  std::vector<double> testTimes;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto [ok, msg] = devices::GetManager().TestDevice("default");
    testTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) {
      std::printf("device test of \"default\" failed: %s\n", msg.c_str());
      return 1;
    }
  }
  std::sort(testTimes.begin(), testTimes.end());
  const double testTime = testTimes[testTimes.size() / 2];
  std::fprintf(stdout, "specified pause %.3f s; device test of \"default\" (median of 3) %.3f s\n", pauseS, testTime);

  if (!measure("bench-nocheck", recorder::SkipDeviceCheck("Device check skipped"), pauseS)) return 1;
  const recorder::DeviceCheckFunc endpointCheck = [](const std::string& device) {
    return devices::GetManager().TestDevice(device);
  };
  if (!measure("bench-devicetest", endpointCheck, pauseS + testTime)) return 1;

  std::ifstream pidFile(runtime + "/pulse/pid");
  int pid = 0;
  if (pidFile >> pid && pid > 0) ::kill(pid, SIGTERM);
  run({"rm", "-rf", work});
  return 0;
}
