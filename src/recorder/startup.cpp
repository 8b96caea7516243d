#include "recorder/startup.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/vformat.h"
#include "database/database.h"
#include "devices/device_manager.h"
#include "optimization/timings.h"
#include "recorder/recovery.h"
#include "recorder/state_checker.h"

namespace sonarch::recorder {

using base::FormatBool;
using base::Logf;

void scanAndSaveDevices(devices::DeviceManager& manager, database::DB& db) {
  Logf("Сканирование устройств при старте...");
  const auto list = manager.ScanDevices();
  Logf("Найдено устройств: {}", list.size());
  for (const auto& d : list) {
    Logf("  {} {}: {}", d.Working ? "✓" : "✗", d.Name, d.Description);
    database::DeviceDB rec;
    rec.Name = d.Name;
    rec.Card = d.Card;
    rec.Device = d.Device;
    rec.Description = d.Description;
    rec.Channels = d.Channels;
    rec.Working = d.Working;
    rec.LastTest = base::Now();
    // A failed save is logged and the loop goes on, so one bad row does not block start-up.
    if (base::Error err = db.SaveDevice(rec)) Logf("Warning: Failed to save device to DB: {}", err);
  }
}

void createDefaultChannels(Recorder& recorder, database::DB& db, const std::string& recordingsDir) {
  auto rows = db.GetAllChannels();
  if (!rows.ok()) {
    Logf("Warning: Failed to get channels from DB: {}", rows.error());
    return;
  }
  if (!rows->empty()) return;
  Logf("No channels in database, creating default channels...");
  base::IgnoreError(base::MkdirAll(recordingsDir + "/channel1"), "a capture start reports a missing directory itself");
  base::IgnoreError(base::MkdirAll(recordingsDir + "/channel2"), "a capture start reports a missing directory itself");
  for (const auto& [id, name] : {std::pair<const char*, const char*>{"channel1", "Канал 1"}, {"channel2", "Канал 2"}}) {
    auto ch = NewChannel(id, name, "default", 60, 8000, 1, "economy", false, recordingsDir);
    ch->SetSMBFolder(id);
    recorder.AddChannel(ch);
  }
  Logf("Default channels created successfully");
}

void restoreChannelsState(Recorder& recorder, devices::DeviceManager& manager, database::DB& db) {
  const auto channels = recorder.GetAllChannels();
  Logf("=== Восстановление состояния каналов из БД ===");
  const auto delay = optimization::GetTimings().restoreDelay;
  for (const auto& [id, ch] : channels) {
    auto state = db.GetChannelState(id);
    if (!state.ok()) {
      Logf("Failed to get state for channel {}: {}", id, state.error());
      continue;
    }
    Logf("Канал {}: состояние в БД = {}, текущее состояние = {}", id, FormatBool(*state),
         FormatBool(ch->IsRecording()));
    if (!*state) {
      Logf("Запись для канала {} не должна быть активна. Состояние OK.", id);
      continue;
    }
    Logf("Запись для канала {} должна быть активна. Запускаем...", id);
    devices::DeviceManager* m = &manager;
    std::shared_ptr<Channel> c = ch;
    base::AfterFunc(delay, [c, m] {
      auto check = [m](const std::string& device) { return m->TestDevice(device); };
      base::Error err = c->StartRecording(c->GetOutputDir(), check);
      // A channel that some other starter already got going is restored all the same.
      if (err && err.message() != "recording already in progress") {
        Logf("Не удалось восстановить запись для канала {}: {}", c->ID(), err);
        base::IgnoreError(storeDesiredState(c->ID(), false), "the store logs every desired-state write");
      } else {
        Logf("✅ Запись успешно восстановлена для канала {}", c->ID());
      }
    });
  }
  Logf("=== Восстановление состояний завершено ===");
}

std::shared_ptr<Recorder> StartEngine(const std::string& recordingsDir) {
  database::DB* db = database::GetDB();
  devices::DeviceManager& manager = devices::GetManager();
  scanAndSaveDevices(manager, *db);
  // Before anything can record again (a loaded schedule, the restore, the state checker): the files
  // that the last run left open are completed; the hook receives them once it is installed.
  RecoverInterruptedRecordings(*db);
  std::shared_ptr<Recorder> recorder = NewRecorder(recordingsDir);
  createDefaultChannels(*recorder, *db, recordingsDir);
  SetRecorderInstance(recorder);
  SetDeviceManager(&manager);
  restoreChannelsState(*recorder, manager, *db);
  GetStateChecker()->Start();
  return recorder;
}

void stopAllRecordings(Recorder* recorder) {
  // Comes before the null check, so shutdown is marked even without a recorder.
  BeginShutdown();
  if (!recorder) return;
  const auto channels = recorder->GetAllChannels();
  for (const auto& [id, ch] : channels) {
    // Also true between two files, when IsRecording may be false, so the log can say false and a
    // stop still follow.
    const bool recording = ch->IsRecordingOrRestarting();
    Logf("Channel {} - recording state: {}", id, FormatBool(ch->IsRecording()));
    if (recording) {
      Logf("Stopping recording on channel {}", id);
      ch->StopRecording(StopForm::Shutdown);
    }
  }
  // A file end that was already under way finishes its row and hand-off before the process ends.
  for (const auto& [id, ch] : channels) ch->WaitForFileEnds();
}

}  // namespace sonarch::recorder
