#pragma once
// The engine's part of start-up and shutdown, for main (and the web server core) to call.
//
// Start-up, after the recordings directory exists:
//   auto recorder = recorder::StartEngine(recordingsDir);   // steps 7-12 (see below)
//   server::SetRecorder(recorder);                          // the server's hand-over of step 10
// Shutdown, after its first line:
//   recorder::BeginShutdown(); recorder->SaveAllStates();   // step 2 (from here on nothing starts)
//   recorder::GetStateChecker()->Stop();                    // step 3
//   recorder::stopAllRecordings(recorder.get());            // step 4 (the server core may own this call)

#include <memory>
#include <string>

#include "recorder/recorder.h"

namespace sonarch::database {
class DB;
}
namespace sonarch::devices {
class DeviceManager;
}

namespace sonarch::recorder {

// Step 7: scan and test every audio device, log one line each and save each to the store.
void scanAndSaveDevices(devices::DeviceManager& manager, database::DB& db);
// Step 9: the two default channels, only when the channel table was read and is empty.
void createDefaultChannels(Recorder& recorder, database::DB& db, const std::string& recordingsDir);
// Step 11: restart (after restoreDelay, each in its own task) every channel whose desired state is
// "true"; returns without waiting for them.
void restoreChannelsState(Recorder& recorder, devices::DeviceManager& manager, database::DB& db);

// Steps 7 to 12 in order, except the server's SetRecorder: devices, NewRecorder, default channels,
// SetRecorderInstance and SetDeviceManager, restoreChannelsState, the state checker's Start. Between
// the devices and NewRecorder the recordings that the last run left open are completed
// (recovery.h); main hands their files on once the recording-completed hook is installed.
std::shared_ptr<Recorder> StartEngine(const std::string& recordingsDir);

// Shutdown step 4: every running recording ends through the shutdown form of its stop sequence (file
// completed and handed on, desired states untouched); pending auto-restarts are cancelled and file
// ends under way are waited for. Marks the shutdown first, so nothing starts afterwards.
void stopAllRecordings(Recorder* recorder);

}  // namespace sonarch::recorder
