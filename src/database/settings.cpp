// Settings, the installation's defaults, desired recording states and the change history.

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/random.h"
#include "base/vformat.h"
#include "database/database.h"
#include "database/statement.h"

namespace sonarch::database {

namespace {

// Channel states live in the settings table, set apart by this prefix. GetAllChannelStates repeats
// the text and its length, 14, in SQL, so all of them must change together.
constexpr std::string_view kChannelStatePrefix = "channel_state_";
constexpr const char* kMasked = "********";
constexpr const char* kSystem = "system";

// An empty value stays empty, so the history still tells a secret being set ("" to the mask) from
// one being cleared (the mask to ""). The mask has one fixed length and doesn't show that of the
// secret.
std::string maskIfSecret(const std::string& key, const std::string& value) {
  if (value.empty() || !IsSecretSetting(key)) return value;
  return kMasked;
}

}  // namespace

// The match is exact, so a new secret setting has to be listed here or its value enters the
// history as plain text.
bool IsSecretSetting(std::string_view key) {
  return key == "smb_password" || key == "ftp_password" || key == "openvpn_password" ||
         key == "wireguard_private_key" || key == "wireguard_peer_preshared_key";
}

const std::vector<DefaultSetting>& DefaultSettings() {
  static const std::vector<DefaultSetting> defaults = {
      {"recordings_dir", "recordings"},
      {"ftp_enabled", "false"},
      {"ftp_port", "21"},
      {"ftp_username", "ftpuser"},
      {"ftp_password", ""},  // the installation's own, see InstallationFTPPassword
      {"ftp_root_dir", "recordings"},
      {"ftp_allow_download", "true"},
      {"ftp_allow_upload", "false"},
      {"smb_enabled", "false"},
      {"smb_auto_start", "false"},
      {"smb_server", ""},
      {"smb_port", "445"},
      {"smb_share", "share"},
      {"smb_workgroup", "WORKGROUP"},
      {"smb_username", ""},
      {"smb_password", ""},
      {"smb_base_path", ""},
      {"openvpn_enabled", "false"},
      {"openvpn_config_path", ""},
      {"openvpn_auth_user", ""},
      {"openvpn_password", ""},
      {"openvpn_was_running", "false"},
      {"wireguard_enabled", "false"},
      {"wireguard_interface", "wg0"},
      {"wireguard_private_key", ""},
      {"wireguard_address", ""},
      {"wireguard_dns", ""},
      {"wireguard_mtu", "1420"},
      {"wireguard_peer_public_key", ""},
      {"wireguard_peer_preshared_key", ""},
      {"wireguard_peer_allowed_ips", "0.0.0.0/0"},
      {"wireguard_peer_endpoint", ""},
      {"wireguard_peer_persistent_keepalive", "25"},
      {"wireguard_was_running", "false"},
      {"vpn_default", "none"},
  };
  return defaults;
}

// A variable that is set but empty counts as not set. Without a value each call makes a new
// password, so the caller has to store the result.
std::string InstallationFTPPassword() {
  const char* env = std::getenv("SONARCH_FTP_PASSWORD");
  if (env && *env) return env;
  return base::RandomPassword(24);
}

// Holds the exclusive lock from reading the old value to writing the history row, so no other
// write can come between them. The row is replaced even when the value is the same, which renews
// updated_at.
Error DB::SetSetting(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  std::string old;
  {
    // The inner scope gives this statement back before the write begins. A missing key leaves the
    // old value empty, so a first write of "" counts as no change.
    Stmt read(stmts_, "SELECT value FROM settings WHERE key = ?");
    read.bind(1, key);
    if (read.step()) old = read.text(0);
  }
  Stmt write(stmts_, "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)");
  write.bind(1, key).bind(2, value);
  if (Error e = write.exec()) return e;
  // Compares the real values and masks them afterwards; otherwise a change from one password to
  // another would look like no change.
  if (old != value) {
    logSettingChange("settings", key, key, maskIfSecret(key, old), maskIfSecret(key, value), kSystem);
  }
  return base::NoError();
}

Result<std::string> DB::GetSetting(const std::string& key) {
  std::shared_lock lock(mu_);
  // Locals are destroyed in reverse order, so declaring lock, lease and statement in this order
  // returns the statement first, then the reader, and releases the lock last.
  ReadLease lease(readers_, stmts_);
  Stmt read(lease.stmts(), "SELECT value FROM settings WHERE key = ?");
  read.bind(1, key);
  if (read.step()) return read.text(0);
  // step() returns false both for no row and for a failure, so the error must be checked before a
  // missing key is reported as empty.
  if (read.error()) return read.error();
  return std::string();
}

Result<std::map<std::string, std::string>> DB::GetAllSettings() {
  std::shared_lock lock(mu_);
  ReadLease lease(readers_, stmts_);
  Stmt read(lease.stmts(), "SELECT key, value FROM settings");
  std::map<std::string, std::string> out;
  while (read.step()) out[read.text(0)] = read.text(1);
  if (read.error()) return read.error();
  return out;
}

// Takes no lock of its own, because GetSetting and SetSetting each lock mu_. A key whose default
// is empty is written again on each run, but adds no history since its value doesn't change.
Error DB::InitDefaultSettings() {
  for (const DefaultSetting& d : DefaultSettings()) {
    Result<std::string> current = GetSetting(d.key);
    if (current.ok() && !current->empty()) continue;
    // The FTP password is made only when one is needed; it never reaches a log line.
    const std::string value = d.key == "ftp_password" ? InstallationFTPPassword() : d.value;
    (void)SetSetting(d.key, value);
  }
  return base::NoError();
}

// Adds a history row on each successful write, even for an unchanged state, and leaves the old
// value empty because it isn't read. The row is filed under "channels" and the bare ID, although
// the state itself is stored in settings.
Error DB::SetChannelState(const std::string& channelID, bool recording) {
  std::unique_lock lock(mu_);
  const std::string value = base::FormatBool(recording);
  Stmt write(stmts_, "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)");
  write.bind(1, std::string(kChannelStatePrefix) + channelID).bind(2, value);
  Error err = write.exec();
  if (!err) logSettingChange("channels", channelID, "state", "", value, kSystem);
  base::Logf("DB: SetChannelState({}, {}) -> {}", base::EscapeForLog(channelID), value, err);
  return err;
}

Result<bool> DB::GetChannelState(const std::string& channelID) {
  std::shared_lock lock(mu_);
  ReadLease lease(readers_, stmts_);
  Stmt read(lease.stmts(), "SELECT value FROM settings WHERE key = ?");
  read.bind(1, std::string(kChannelStatePrefix) + channelID);
  // Only the exact text "true" means recording; other text or NULL reads as false, like a missing
  // row.
  if (read.step()) return read.text(0) == "true";
  if (read.error()) return read.error();
  return false;
}

Result<std::map<std::string, bool>> DB::GetAllChannelStates() {
  std::shared_lock lock(mu_);
  ReadLease lease(readers_, stmts_);
  // A literal prefix test: LIKE would read "_" as any character and ignore case.
  Stmt read(lease.stmts(), "SELECT key, value FROM settings WHERE substr(key, 1, 14) = 'channel_state_'");
  std::map<std::string, bool> out;
  while (read.step()) {
    const std::string key = read.text(0);
    // "channel_state_channel1" yields "channel1", and a key that is just the prefix yields an
    // empty ID.
    out[key.substr(kChannelStatePrefix.size())] = read.text(1) == "true";
  }
  if (read.error()) return read.error();
  return out;
}

// The caller must hold mu_ exclusively and mask secrets beforehand, as the values are stored as
// given.
void DB::logSettingChange(const std::string& table, const std::string& recordID, const std::string& field,
                          const std::string& oldValue, const std::string& newValue, const std::string& changedBy) {
  Stmt ins(stmts_,
           "INSERT INTO settings_history (table_name, record_id, field_name, old_value, new_value, changed_by) "
           "VALUES (?, ?, ?, ?, ?, ?)");
  ins.bind(1, table).bind(2, recordID).bind(3, field).bind(4, oldValue).bind(5, newValue).bind(6, changedBy);
  (void)ins.exec();  // the change stands even when its history row cannot be written
}

}  // namespace sonarch::database
