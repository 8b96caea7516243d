#pragma once
// The uploader's part of start-up, and the recording-completed callback that start-up installs.

#include <functional>
#include <string>

#include "smb/smb_client.h"

namespace sonarch::database {
class DB;
}

namespace sonarch::smb {

// "smb_port" as a decimal integer, or 445 when it is empty or not a decimal integer.
int32_t parsePortSetting(const std::string& text);

// The configuration from the nine "smb_" settings (a failed read counts as empty text).
SMBConfig configFromSettings(database::DB& db);

// Start-up: applies the stored configuration, runs `installCallback` (which installs
// uploadCompletedRecording as the engine's recording-completed hook), starts the uploader when
// "smb_enabled" is exactly "true", and starts the retry worker in a task of its own in every case.
// main calls:
//   smb::SetUpAtStartup([] { recorder::SetRecordingCompletedCallback(smb::uploadCompletedRecording); });
void SetUpAtStartup(const std::function<void()>& installCallback);
// The same over a given store and client (tests).
void setUpWith(database::DB& db, SMBClient& client, const std::function<void()>& installCallback);

// The recording-completed callback: uploads the finished file when the uploader is connected and
// deletes the local file after a verified upload; otherwise the file joins the retry queue.
void uploadCompletedRecording(const std::string& fileName, const std::string& localPath, const std::string& smbFolder);
void uploadCompletedRecordingWith(SMBClient& client, const std::string& fileName, const std::string& localPath,
                                  const std::string& smbFolder);

}  // namespace sonarch::smb
