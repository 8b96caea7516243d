#include "smb/smb_startup.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/log.h"
#include "base/thread.h"
#include "database/database.h"
#include "smb/smb_conn.h"

namespace sonarch::smb {

using base::EscapeForLog;
using base::Logf;

int32_t parsePortSetting(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Reached by empty text and by a lone sign.
  if (i == text.size()) return 445;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 445;
    value = value * 10 + (c - '0');
    // Stopping just above the int32 range keeps `value` from overflowing on long digit strings.
    // The extra 1 lets "-2147483648" through; a positive 2147483648 also passes here and becomes
    // 445 in the range check below.
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return 445;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) return 445;
  return static_cast<int32_t>(value);
}

SMBConfig configFromSettings(database::DB& db) {
  auto read = [&](const char* key) {
    auto v = db.GetSetting(key);
    return v ? *v : std::string();
  };
  SMBConfig c;
  // Other spellings such as "1" or "True" mean off.
  c.Enabled = read("smb_enabled") == "true";
  c.AutoStart = read("smb_auto_start") == "true";
  c.Server = read("smb_server");
  c.Port = parsePortSetting(read("smb_port"));
  c.Share = read("smb_share");
  c.Workgroup = read("smb_workgroup");
  c.Username = read("smb_username");
  c.Password = read("smb_password");
  c.BasePath = read("smb_base_path");
  return c;
}

void setUpWith(database::DB& db, SMBClient& client, const std::function<void()>& installCallback) {
  const SMBConfig config = configFromSettings(db);
  if (base::Error err = client.UpdateConfig(config)) {
    Logf("Warning: Failed to update SMB config: {}", err.message());
  }
  if (installCallback) installCallback();
  if (config.Enabled) {
    Logf("Запуск SMB клиента...");
    if (base::Error err = client.Start()) {
      Logf("Предупреждение: Не удалось запустить SMB клиент: {}", EscapeForLog(err.message()));
    }
  }
  if (!base::SpawnDetached([&client] { client.ProcessRetryQueue(); })) Logf("Cannot start a background task");
}

void SetUpAtStartup(const std::function<void()>& installCallback) {
  setUpWith(*database::GetDB(), *GetSMBClient(), installCallback);
}

void uploadCompletedRecordingWith(SMBClient& client, const std::string& fileName, const std::string& localPath,
                                  const std::string& smbFolder) {
  if (client.IsConnected()) {
    Logf("SMB client connected, uploading...");
    const base::Error err = client.UploadFile(localPath, smbFolder, fileName);
    if (!err) {
      Logf("✅ Файл успешно загружен на SMB: {}", EscapeForLog(fileName));
      if (::unlink(localPath.c_str()) != 0) {
        Logf("Не удалось удалить локальный файл: remove {}: {}", EscapeForLog(localPath), errnoText(errno));
      } else {
        Logf("Локальный файл удален: {}", EscapeForLog(localPath));
      }
      // Returns even when the delete failed: the upload is done, and queueing the file would send
      // it again.
      return;
    }
    Logf("❌ Не удалось загрузить файл на SMB: {}", EscapeForLog(err.message()));
  } else {
    Logf("⚠️ SMB клиент не подключен");
  }
  client.AddToRetry(localPath, smbFolder, fileName);
}

void uploadCompletedRecording(const std::string& fileName, const std::string& localPath, const std::string& smbFolder) {
  uploadCompletedRecordingWith(*GetSMBClient(), fileName, localPath, smbFolder);
}

}  // namespace sonarch::smb
