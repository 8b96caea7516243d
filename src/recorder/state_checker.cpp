#include "recorder/state_checker.h"

#include <map>
#include <optional>

#include "base/log.h"
#include "base/thread.h"
#include "base/vformat.h"
#include "database/database.h"
#include "optimization/timings.h"
#include "recorder/recorder.h"

namespace sonarch::recorder {

using base::FormatBool;
using base::Logf;

struct StateChecker::RunSignals {
  base::StopSignal closed;
  base::StopSignal ended;  // the loop has returned (no pass of it runs any more)
};

StateChecker* GetStateChecker() {
  static StateChecker* s = [] {
    auto* c = new StateChecker();
    c->checkInterval_ = optimization::GetTimings().stateCheckInterval;
    c->stop_ = std::make_shared<StateChecker::RunSignals>();
    return c;
  }();
  return s;
}

void StateChecker::Start() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (running_) {
    Logf("State checker already running");
    return;
  }
  running_ = true;
  stop_ = std::make_shared<RunSignals>();
  auto stop = stop_;
  const auto interval = checkInterval_;
  if (!base::SpawnDetached([this, stop, interval] { run(stop, interval); })) {
    running_ = false;
    Logf("Cannot start a background task");
    return;
  }
  Logf("State checker started with interval {}", base::FormatDuration(interval));
}

// Returns once the loop has ended: a pass that was under way finishes first, so nothing the checker
// does (a start, a stop, a stored state) comes after Stop, which the shutdown sequence relies on.
void StateChecker::Stop() {
  std::shared_ptr<RunSignals> stop;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (!running_) return;
    running_ = false;
    stop = stop_;
    stop->closed.Fire();
  }
  stop->ended.Wait();
  Logf("State checker stopped");
}

void StateChecker::SetCheckIntervalForTest(std::chrono::milliseconds interval) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  checkInterval_ = interval;
}

int StateChecker::GetCheckInterval() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(checkInterval_).count());
}

void StateChecker::run(std::shared_ptr<RunSignals> stop, std::chrono::milliseconds interval) {
  struct Ended {
    base::StopSignal& s;
    ~Ended() { s.Fire(); }
  } ended{stop->ended};
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (stop->closed.WaitUntil(next)) return;
    checkStates();
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval;  // a long pass does not cause a burst of catch-up passes
  }
}

void StateChecker::checkStates() {
  std::shared_ptr<Recorder> rec = GetRecorderInstance();
  if (!rec) {
    Logf("State checker: Recorder instance not available");
    return;
  }
  database::DB* db = database::GetDB();
  auto states = db->GetAllChannelStates();
  if (!states.ok()) {
    Logf("State checker: Failed to get states from DB: {}", states.error());
    return;
  }
  auto channels = rec->GetAllChannels();
  // A channel between two files of an auto-restarting recording counts as recording: its next file
  // is already due.
  std::map<std::string, bool> memory;
  for (const auto& [id, ch] : channels) memory[id] = ch->IsRecordingOrRestarting();
  Logf("State checker: DB states: {}", base::FormatMap(*states));
  Logf("State checker: Memory states: {}", base::FormatMap(memory));

  for (const auto& [id, wanted] : *states) {
    auto it = channels.find(id);
    if (it == channels.end()) {
      Logf("State checker: Channel {} not found in memory", id);
      continue;
    }
    const auto& ch = it->second;
    const bool current = ch->IsRecordingOrRestarting();
    Logf("State checker: Channel {} - DB: {}, Memory: {}", id, FormatBool(wanted), FormatBool(current));
    if (wanted == current) {
      Logf("State checker: Channel {} state is consistent (DB: {}, Memory: {})", id, FormatBool(wanted),
           FormatBool(current));
      continue;
    }
    Logf("State checker: MISMATCH for channel {} - DB: {}, Memory: {}, correcting...", id, FormatBool(wanted),
         FormatBool(current));
    // The states above were read before the channels: a start or stop may have come in between. The
    // correction reads the stored state again under the channel's lock and acts only on what still
    // differs there.
    auto stored = [db, id = id]() -> std::optional<bool> {
      auto v = db->GetChannelState(id);
      if (!v.ok()) return std::nullopt;
      return *v;
    };
    if (wanted && !current) {
      Logf("State checker: Starting recording for channel {}", id);
      const bool haveManager = GetDeviceManagerHook() != nullptr;
      DeviceCheckFunc check = SkipDeviceCheck(haveManager ? "Device check skipped" : "No device manager");
      base::Error err;
      if (!ch->StartIfStillWanted(ch->GetOutputDir(), check, stored, err)) {
        Logf("State checker: Channel {} changed meanwhile, nothing to correct", id);
      } else if (err) {
        Logf("State checker: FAILED to start recording for channel {}: {}", id, err);
      } else {
        Logf("State checker: SUCCESSfully started recording for channel {}", id);
      }
    } else if (!wanted && current) {
      Logf("State checker: Stopping recording for channel {}", id);
      if (!ch->StopIfUnwanted(stored)) Logf("State checker: Channel {} changed meanwhile, nothing to correct", id);
    }
  }
  for (const auto& [id, ch] : channels) {
    if (states->count(id)) continue;
    const bool flag = ch->IsRecordingOrRestarting();
    Logf("State checker: Initializing state for channel {} in DB: {}", id, FormatBool(flag));
    base::IgnoreError(storeDesiredState(id, flag), "the store logs every desired-state write");
  }
  Logf("State checker: Verified {} channels", channels.size());
}

}  // namespace sonarch::recorder
