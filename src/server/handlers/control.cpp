// Start and stop of one channel's recording, and the two diagnostic endpoints of the desired state.

#include <chrono>
#include <thread>

#include "base/log.h"
#include "database/database.h"
#include "devices/device_manager.h"
#include "optimization/timings.h"
#include "recorder/channel.h"
#include "server/handlers/common.h"
#include "server/handlers/recording_api.h"
#include "server/handlers/validation.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

using base::Json;

// Waits without holding any lock; the wait is short (half a second by default).
void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

// Refuses an unknown channel, a running one and one with a malformed device before anything
// starts, then starts the capture, waits, and checks that it still runs. Only a confirmed start is
// written to the database, so a failed one leaves the stored state as it was.
void HandleStart(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  std::string id = channelParam(r);
  base::Logf("Start request received for channel {} from {}", logSafe(id), logSafe(r.remoteAddr));
  auto ch = findChannel(id);
  if (!ch) {
    base::Logf("Channel {} not found", logSafe(id));
    server::sendJSONError(w, "Channel not found", 404);
    return;
  }
  if (ch->IsRecording()) {
    base::Logf("Channel {} is already recording", logSafe(id));
    server::sendJSONError(w, "Recording already in progress", 400);
    return;
  }
  // The device comes from the channel's stored settings, not from this request, so it is checked
  // here before a capture program gets it.
  if (auto err = checkCaptureDevices(*ch)) {
    server::sendJSONError(w, err.message(), 400);
    return;
  }
  recorder::ChannelInfo info = ch->Info();
  base::Logf("Starting recording on channel {} with device {}, type: {}", logSafe(id), logSafe(info.Device),
             logSafe(info.ChannelType));
  recorder::DeviceCheckFunc check = [](const std::string& device) { return devices::GetManager().TestDevice(device); };
  if (auto err = ch->StartRecording(registryOutputDir(), check)) {
    base::Logf("Error starting recording on channel {}: {}", logSafe(id), err.message());
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  // StartRecording can return without an error although the capture ends right after, so the state
  // is read again after a short delay. The thread serving this request sleeps for that time.
  pause(optimization::GetTimings().startConfirmDelay);
  if (!ch->IsRecording()) {
    base::Logf("WARNING: Recording on channel {} did not start properly", logSafe(id));
    server::sendJSONError(w, "Recording did not start properly", 500);
    return;
  }
  // A failed write is only logged: the capture is running by now, and the reply stays 200.
  if (auto err = database::GetDB()->SetChannelState(id, true)) {
    base::Logf("Warning: Failed to save channel state to DB: {}", err.message());
  } else {
    base::Logf("Channel {} state saved to DB: recording=true", logSafe(id));
  }
  base::Logf("Recording started successfully on channel {} by {}", logSafe(id), logSafe(r.headers.get("X-Username")));
  // File name and recording flag are read after the delay, so they show the channel as it is now,
  // not as it was in info.
  std::string file = fileNameOnly(ch->CurrentFile());
  bool recording = ch->IsRecording();
  server::sendJSONResponse(w, 200,
                           Json{{"channel", id}, {"file", file}, {"recording", recording}, {"status", "started"}});
}

void HandleStop(ResponseWriter& w, Request& r) {
  if (!server::requireMethod(w, r, {"POST"})) return;
  std::string id = channelParam(r);
  base::Logf("Stop request received for channel {} from {}", logSafe(id), logSafe(r.remoteAddr));
  auto ch = findChannel(id);
  if (!ch) {
    base::Logf("Channel {} not found", logSafe(id));
    server::sendJSONError(w, "Channel not found", 404);
    return;
  }
  // With nothing to stop the reply is 400, and the stored state is left untouched.
  if (!ch->IsRecording()) {
    base::Logf("Channel {} is not recording", logSafe(id));
    server::sendJSONError(w, "No active recording", 400);
    return;
  }
  ch->StopRecording(recorder::StopForm::Ordinary);
  pause(optimization::GetTimings().stopConfirmDelay);
  // Clears the stored state, so that the database no longer says the channel should be recording.
  // As on a start, a failed write does not change the reply.
  if (auto err = database::GetDB()->SetChannelState(id, false)) {
    base::Logf("Warning: Failed to save channel state to DB: {}", err.message());
  } else {
    base::Logf("Channel {} state saved to DB: recording=false", logSafe(id));
  }
  base::Logf("Stop request completed for channel {}", logSafe(id));
  server::sendJSONResponse(w, 200, Json{{"channel", id}, {"status", "stopped"}});
}

void HandleDebugState(ResponseWriter& w, Request& r) {
  std::string id = channelParam(r);
  auto state = database::GetDB()->GetChannelState(id);
  // A state that cannot be read shows as false, just like one stored as false.
  bool dbState = state.ok() && *state;
  auto ch = findChannel(id);
  // An unknown channel also gives false here; the exists key tells it from an idle one.
  bool memory = ch && ch->IsRecording();
  server::sendJSONResponse(
      w, 200, Json{{"channel_id", id}, {"db_state", dbState}, {"exists", ch != nullptr}, {"memory_state", memory}});
}

void HandleForceStart(ResponseWriter& w, Request& r) {
  std::string id = channelParam(r);
  // Changes only the stored state; this handler makes no call on the channel itself.
  base::IgnoreError(database::GetDB()->SetChannelState(id, true), "the store logs every desired-state write");
  server::sendJSONResponse(w, 200, Json{{"channel", id}, {"status", "force_start_initiated"}});
}

}  // namespace sonarch::handlers
