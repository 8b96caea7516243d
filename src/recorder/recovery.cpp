/*
 * Completes the recording rows that an interrupted run left open and queues their files for the
 * recording-completed hook. Recovery first selects rows by extension and file ownership, then
 * waits until other programs have closed the files, and only then measures them, updates the rows
 * and writes log entries. Files with a folder and some content go to a mutex-guarded list, which
 * the hand-over later empties in the calling thread or in a detached task. Recovery has to run
 * before new captures start, because the status "recording" is its sole sign of an interrupted
 * file.
 */
#include "recorder/recovery.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "recorder/recorder.h"
#include "recorder/recording.h"
#include "recorder/wav.h"

namespace sonarch::recorder {

using base::Logf;

namespace {

// Guards the list behind pending(). Recovery and the hand-over may run on different threads, so
// take this lock before calling pending() and keep it while using the reference.
std::mutex pendingMu;
std::vector<RecoveredFile>& pending() {
  static auto* files = new std::vector<RecoveredFile>();  // never destroyed (see DESIGN: services)
  return *files;
}

// "/rec/cam1/a.wav" is cut to "/rec/cam1" and gives "cam1". A path without a slash gives an empty
// name.
std::string parentName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : base::BaseName(path.substr(0, slash));
}

// The files among `paths` (real paths) that another process holds open.
std::set<std::string> heldOpen(const std::set<std::string>& paths) {
  std::set<std::string> held;
  DIR* proc = ::opendir("/proc");
  if (!proc) return held;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc)) {
    // Numeric entries of /proc are the processes. This process is left out so that a descriptor of
    // its own cannot make it wait for itself.
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])) || self == e->d_name) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or not ours to look at
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[PATH_MAX];
      // readlink does not terminate its result, so one byte of the buffer is kept back for the
      // NUL.
      const ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (paths.count(target)) held.insert(target);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return held;
}

// A capture program of the last run ends its file after that run died (its parent-death SIGTERM);
// nothing is measured or handed on while it still writes.
void waitForWriters(const std::vector<std::string>& files) {
  std::set<std::string> real;
  for (const auto& f : files) {
    char buf[PATH_MAX];
    // The links in /proc show resolved paths, so the rows' paths must be resolved too or they
    // would not match. A path that cannot be resolved is not waited for.
    if (::realpath(f.c_str(), buf)) real.insert(buf);
  }
  if (real.empty()) return;
  // The steady clock keeps the wait's length right even if the system time is set during start-up.
  const auto deadline = std::chrono::steady_clock::now() + optimization::GetTimings().recoveryWriterWait;
  for (bool logged = false;;) {
    const auto held = heldOpen(real);
    if (held.empty()) return;
    // Checked after a scan, so even a wait of zero looks once. When time is up, recovery goes on
    // and measures the files as they are.
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const auto& f : held) Logf("Interrupted recording still open in another program: {}", f);
      return;
    }
    if (!logged) {
      Logf("Waiting for {} interrupted recording(s) to be closed by their programs", held.size());
      logged = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The MP4's duration in whole seconds (ffprobe), or -1 when it cannot be read.
int probeSeconds(const std::string& path) {
  // "file:" keeps a path that begins with "-" from being read as an option.
  auto run = base::RunWithTimeout({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                   "default=noprint_wrappers=1:nokey=1", "file:" + path},
                                  optimization::GetTimings().ffprobeTimeout, false);
  if (!run.ok() || run->timedOut || !run->status.success()) return -1;
  const std::string& out = run->output;
  double seconds = 0;
  // Parsing stops at the first character that is not part of the number, so the trailing newline
  // does no harm: "2.6\n" gives 3 after rounding. Text such as "N/A" fails, and "nan" or "inf",
  // which from_chars accepts, is caught by isfinite.
  const auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), seconds);
  if (ec != std::errc() || !std::isfinite(seconds) || seconds < 0) return -1;
  return static_cast<int>(std::lround(seconds));
}

// The row's file as the engine wrote it: named as the row, inside the channel's directory, a regular
// file and no symbolic link. Anything else is left alone.
bool isOwnFile(const database::RecordingDB& row, struct stat& st) {
  // The name checks come first, so st is filled only when they pass. lstat describes a link
  // itself, not its target, which is why S_ISREG turns links away.
  return !row.FilePath.empty() && base::BaseName(row.FilePath) == row.Filename &&
         parentName(row.FilePath) == row.ChannelID && ::lstat(row.FilePath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The status goes first: if that update fails, no size or duration is stored. With withStats
// false, the row's size and duration are not touched.
void completeRow(database::DB& db, const database::RecordingDB& row, int64_t size, int duration, bool withStats) {
  if (base::Error err = db.UpdateRecordingStatus(row.ID, "completed")) {
    Logf("Failed to complete interrupted recording {}: {}", row.FilePath, err);
    return;
  }
  if (!withStats) return;
  if (base::Error err = db.UpdateRecordingStats(row.ID, size, duration)) {
    Logf("Failed to store size of interrupted recording {}: {}", row.FilePath, err);
  }
}

}  // namespace

std::vector<RecoveredFile> RecoverInterruptedRecordings(database::DB& db) {
  auto rows = db.GetRecordingsByStatus("recording");
  if (!rows.ok()) {
    Logf("Failed to read interrupted recordings: {}", rows.error());
    return {};
  }
  std::map<std::string, CaptureKind> kinds;  // channel id → its capture (audio when not known)
  // A failed read leaves the map empty and recovery continues; the map only decides whether an MP4
  // gets a log entry.
  if (auto channels = db.GetAllChannels(); channels.ok()) {
    for (const auto& c : *channels) kinds[c.ID] = ParseCaptureKind(c.ChannelType);
  }

  std::vector<database::RecordingDB> candidates;
  std::vector<std::string> files;
  for (const auto& row : *rows) {
    const bool wav = row.FilePath.ends_with(".wav");
    const bool mp4 = row.FilePath.ends_with(".mp4") || row.FilePath.ends_with(".mkv");
    if (!wav && !mp4) continue;
    struct stat st {};
    if (isOwnFile(row, st)) {
      candidates.push_back(row);
      // This list is for the wait alone, so missing files are not in it.
      files.push_back(row.FilePath);
    } else if (mp4 && ::lstat(row.FilePath.c_str(), &st) != 0 && errno == ENOENT) {
      candidates.push_back(row);  // an MP4 row exists only for a started program: a failed file
    }
  }
  if (candidates.empty()) return {};
  Logf("Recordings interrupted by the last end of the program: {}", candidates.size());
  waitForWriters(files);

  std::vector<RecoveredFile> handOn;
  for (const auto& row : candidates) {
    const std::string& path = row.FilePath;
    struct stat st {};
    // Looked up again because the file may have grown, or gone, during the wait.
    const bool exists = isOwnFile(row, st);
    int64_t size = exists ? static_cast<int64_t>(st.st_size) : 0;
    int duration = 0;
    if (path.ends_with(".wav")) {
      const WavRepair r = RepairWavHeader(path);
      if (r == WavRepair::NotWav) {
        Logf("Interrupted recording {} has no complete WAV header; left as it is", path);
        continue;
      }
      if (r == WavRepair::Failed) {
        Logf("Interrupted recording {}: the WAV header could not be written; left for the next start", path);
        continue;
      }
      if (r == WavRepair::Fixed) Logf("WAV header fixed for {}", path);
      // Read after the repair, which can shorten the file by a partial frame; the size from lstat
      // may be too large by then.
      const auto w = ReadWavInfo(path);
      size = w ? w->fileSize : size;
      duration = w ? static_cast<int>(std::lround(w->seconds())) : 0;
      completeRow(db, row, size, duration, true);
      logger::AddRecording(row.ChannelID, row.Filename, duration, size, captureTraits(CaptureKind::Audio).endAction);
    } else if (!exists || size == 0) {
      Logf("Interrupted recording {} is missing or empty", path);
      completeRow(db, row, 0, 0, false);
      continue;
    } else {
      duration = probeSeconds(path);
      // An unreadable duration is stored as 0, but the file keeps its real size and can still be
      // handed on.
      if (duration < 0) {
        Logf("Interrupted recording {}: its duration cannot be read", path);
        duration = 0;
      }
      completeRow(db, row, size, duration, true);
      // find does not insert, unlike operator[], so an unknown channel stays unknown and its MP4
      // gets no entry.
      if (const auto it = kinds.find(row.ChannelID); it != kinds.end() && it->second == CaptureKind::Both) {
        logger::AddRecording(row.ChannelID, row.Filename, duration, size, captureTraits(CaptureKind::Both).endAction);
      }
    }
    Logf("Interrupted recording completed: {}, size: {} bytes, duration: {} s", path, size, duration);
    if (size > 0 && !row.SMBFolder.empty()) handOn.push_back({row.Filename, path, row.SMBFolder, size});
  }
  {
    std::lock_guard<std::mutex> lk(pendingMu);
    auto& p = pending();
    // Appended, so files of an earlier recovery that still wait for their hand-over are kept.
    p.insert(p.end(), handOn.begin(), handOn.end());
  }
  return handOn;
}

void handOverRecoveredFilesNow() {
  std::vector<RecoveredFile> files;
  {
    std::lock_guard<std::mutex> lk(pendingMu);
    // The swap empties the shared list under the lock, so a second hand-over cannot get the same
    // files. The hook then runs without the lock, and a long upload does not block recovery.
    files.swap(pending());
  }
  if (files.empty()) return;
  auto hook = GetRecordingCompletedCallback();
  for (const auto& f : files) {
    if (!hook) {
      Logf("❌ SMB отправка НЕ выполнена: fileExists=true, fileSize={}, smbFolder={}, callback=false", f.size,
           f.smbFolder);
      continue;
    }
    Logf("✅ Sending file to SMB: {}, size: {} bytes, folder: {}", f.fileName, f.size, f.smbFolder);
    (*hook)(f.fileName, f.path, f.smbFolder);
  }
}

void HandOverRecoveredFiles() {
  {
    // Avoids starting a task for nothing. The lock is released before the task runs, so the list
    // may be empty by then; the task checks again.
    std::lock_guard<std::mutex> lk(pendingMu);
    if (pending().empty()) return;
  }
  startTask([] { handOverRecoveredFilesNow(); });
}

}  // namespace sonarch::recorder
