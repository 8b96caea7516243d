/*
 * Builds channel settings for the engine's tests and reads back what a recording leaves behind:
 * rows and desired state from the database, files from disk, and hand-offs from the completed
 * hook. A test installs HandOffs before it records; the stop sequence then calls the hook, and the
 * test reads copies of the calls under the mutex. The readers report a failure as a value (-1, "?"
 * or an empty list) instead of failing the test themselves.
 */
#pragma once
// Small helpers for the engine's tests.

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "database/database.h"
#include "recorder/channel.h"
#include "recorder/recorder.h"
#include "recorder/testing/engine_env.h"

namespace sonarch::recorder::testing {

// The nine basic settings UpdateConfig applies, in their order.
inline ChannelConfig BasicConfig(std::string id, std::string name, std::string device, int duration, int sampleRate,
                                 int channels, std::string format, bool autoRestart, std::string smbFolder) {
  ChannelConfig c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Device = std::move(device);
  c.Duration = duration;
  c.SampleRate = sampleRate;
  c.Channels = channels;
  c.Format = std::move(format);
  c.AutoRestart = autoRestart;
  c.SMBFolder = std::move(smbFolder);
  return c;
}

// The counter is shared by all prefixes: NewID("a") then NewID("b") give "a1" and "b2" in a fresh
// process.
inline std::string NewID(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(++n);
}

// Records every hand-off of the recording-completed hook.
struct HandOffs {
  struct Call {
    std::string name, path, folder;
    int64_t sizeAtCall = -1;
  };
  // Guards calls: the hook runs on whichever thread carries out the stop.
  std::mutex mu;
  std::vector<Call> calls;

  // The hook keeps a bare pointer to this object, so it must outlive every recording that can
  // still end with the hook set.
  void install() {
    SetRecordingCompletedCallback([this](const std::string& n, const std::string& p, const std::string& f) {
      struct stat st {};
      // Measured during the call, since the file may be gone by the time a test looks; -1 means it
      // could not be measured.
      const int64_t size = ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
      std::lock_guard<std::mutex> lk(mu);
      calls.push_back({n, p, f, size});
    });
  }
  std::vector<Call> get() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  // A count above 1 means the same file was handed on twice.
  std::map<std::string, int> countByPath() {
    std::lock_guard<std::mutex> lk(mu);
    std::map<std::string, int> m;
    for (const auto& c : calls) ++m[c.path];
    return m;
  }
};

// A failed query also gives an empty list, so "no rows" alone doesn't prove that the store
// answered.
inline std::vector<database::RecordingDB> Rows(const std::string& channelID) {
  auto r = database::GetDB()->GetRecordingsByChannel(channelID, 100000);
  return r.ok() ? *r : std::vector<database::RecordingDB>{};
}

// The stored desired state: "true", "false" or "" when none.
inline std::string DesiredState(const std::string& channelID) {
  auto v = database::GetDB()->GetSetting("channel_state_" + channelID);
  // "?" keeps a failed read apart from both stored values.
  return v.ok() ? *v : "?";
}

inline int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

inline std::vector<std::string> FilesIn(const std::string& dir);

}  // namespace sonarch::recorder::testing

#include <dirent.h>

#include <algorithm>

namespace sonarch::recorder::testing {
// Bare names, subdirectories included and dot entries left out; a missing directory gives an empty
// list. Sorted because readdir promises no order.
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace sonarch::recorder::testing
