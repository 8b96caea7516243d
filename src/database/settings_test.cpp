/*
 * Checks settings, their defaults, channel states and the change history on a store that each test
 * opens through StoreTest. Values go in through db_ or, for rows the API wouldn't write, through
 * raw SQL, and are read back through the getters and straight from the tables. Tests of the
 * defaults place an EnvGuard before calling InitDefaultSettings, because the FTP password depends
 * on the process environment. A LogCapture has to exist before the calls whose log lines it
 * counts.
 */
#include <stdlib.h>

#include <set>

#include "database/test_util.h"

namespace sonarch::database::testing {
namespace {

using Settings = StoreTest;

// A key without a row is not an error: it reads as an empty setting, or as not recording for a
// channel state.
TEST_F(Settings, MissingKeyReadsEmpty) {
  open();
  auto v = db_->GetSetting("never_written");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "");
  auto st = db_->GetChannelState("nobody");
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(*st);
}

TEST_F(Settings, HistoryMasksSecretValues) {
  // The two values are written to the key in turn, and history lists the one row expected from
  // each write.
  struct Case {
    std::string key, first, second;
    std::vector<std::string> history;
  };
  // Holds each key that IsSecretSetting knows, plus two similar ones that aren't secret. The
  // ftp_password case ends with an empty value, which must show as empty and not as the mask.
  const std::vector<Case> cases = {
      {"smb_password",
       "s3cret",
       "other",
       {"settings|smb_password|smb_password||********|system",
        "settings|smb_password|smb_password|********|********|system"}},
      {"ftp_password",
       "a",
       "",
       {"settings|ftp_password|ftp_password||********|system", "settings|ftp_password|ftp_password|********||system"}},
      {"openvpn_password",
       "p",
       "q",
       {"settings|openvpn_password|openvpn_password||********|system",
        "settings|openvpn_password|openvpn_password|********|********|system"}},
      {"wireguard_private_key",
       "k1",
       "k2",
       {"settings|wireguard_private_key|wireguard_private_key||********|system",
        "settings|wireguard_private_key|wireguard_private_key|********|********|system"}},
      {"wireguard_peer_preshared_key",
       "x",
       "y",
       {"settings|wireguard_peer_preshared_key|wireguard_peer_preshared_key||********|system",
        "settings|wireguard_peer_preshared_key|wireguard_peer_preshared_key|********|********|system"}},
      // Not secret: the values are written as they are.
      {"smb_username",
       "bob",
       "alice",
       {"settings|smb_username|smb_username||bob|system", "settings|smb_username|smb_username|bob|alice|system"}},
      {"wireguard_peer_public_key",
       "pub1",
       "pub2",
       {"settings|wireguard_peer_public_key|wireguard_peer_public_key||pub1|system",
        "settings|wireguard_peer_public_key|wireguard_peer_public_key|pub1|pub2|system"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    open();
    // Opening again within a test keeps what is stored, so the rows of the case before have to go
    // first.
    exec("DELETE FROM settings_history");
    ASSERT_TRUE(db_->SetSetting(c.key, c.first).ok());
    ASSERT_TRUE(db_->SetSetting(c.key, c.second).ok());
    EXPECT_EQ(history(), c.history);
    EXPECT_EQ(*db_->GetSetting(c.key), c.second);  // the real value is kept in settings
    // The first row shows the mask only for a secret key, which ties the expected rows above to
    // IsSecretSetting.
    EXPECT_EQ(IsSecretSetting(c.key), c.history[0].find("********") != std::string::npos);
  }
}

TEST_F(Settings, UnchangedValueWritesNoHistoryButRenewsUpdatedAt) {
  open();
  ASSERT_TRUE(db_->SetSetting("smb_server", "10.0.0.5").ok());
  // CURRENT_TIMESTAMP counts whole seconds, so two saves in quick succession could carry the same
  // time. An old time set by hand makes the renewal visible.
  exec("UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'smb_server'");
  ASSERT_TRUE(db_->SetSetting("smb_server", "10.0.0.5").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings_history"), 1);
  EXPECT_NE(one("SELECT updated_at FROM settings WHERE key = 'smb_server'"), "2000-01-01 00:00:00");
}

TEST_F(Settings, SetChannelStateAlwaysWritesHistoryAndLogs) {
  open();
  LogCapture log;
  ASSERT_TRUE(db_->SetChannelState("channel1", true).ok());
  // The repeated state must be recorded and logged again, unlike a repeated value in SetSetting.
  ASSERT_TRUE(db_->SetChannelState("channel1", true).ok());
  ASSERT_TRUE(db_->SetChannelState("channel1", false).ok());
  EXPECT_EQ(history(),
            (std::vector<std::string>{"channels|channel1|state||true|system", "channels|channel1|state||true|system",
                                      "channels|channel1|state||false|system"}));
  EXPECT_EQ(log.count("DB: SetChannelState(channel1, true) -> <nil>"), 2);
  EXPECT_EQ(log.count("DB: SetChannelState(channel1, false) -> <nil>"), 1);
  EXPECT_EQ(one("SELECT value FROM settings WHERE key = 'channel_state_channel1'"), "false");
  EXPECT_FALSE(*db_->GetChannelState("channel1"));
}

TEST_F(Settings, FailedSetChannelStateLogsItsErrorAndWritesNoHistory) {
  open();
  // A trigger that refuses the write stands in for a failing statement.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  LogCapture log;
  Error e = db_->SetChannelState("c1", true);
  ASSERT_TRUE(e);
  // The trigger's own text must reach both the caller and the log line unchanged.
  EXPECT_EQ(e.message(), "refused");
  EXPECT_EQ(log.count("DB: SetChannelState(c1, true) -> refused"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings_history"), 0);
  // SetSetting likewise writes no history row for a failed write.
  EXPECT_TRUE(db_->SetSetting("smb_server", "x"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings_history"), 0);
}

TEST_F(Settings, GetAllChannelStatesReadsOnlyTheLiteralPrefix) {
  open();
  // The near misses tell a literal test from LIKE: 'channelXstate_1' and 'channel_stateZ' would
  // match with "_" as a wildcard, 'CHANNEL_STATE_up' with case ignored. 'channel_state' is one
  // character short of the prefix.
  exec(
      "INSERT INTO settings (key, value) VALUES "
      "('channel_state_channel1', 'true'), ('channel_state_x', 'yes'), ('channel_state_', 'true'),"
      "('channelXstate_1', 'true'), ('CHANNEL_STATE_up', 'true'), ('channel_stateZ', 'true'),"
      "('channel_state', 'true'), ('smb_enabled', 'true'), ('channel_state_y', NULL)");
  auto states = db_->GetAllChannelStates();
  ASSERT_TRUE(states.ok()) << states.error().str();
  // Both 'yes' and NULL read as false, and the key that is only the prefix appears under an empty
  // ID.
  EXPECT_EQ(*states, (std::map<std::string, bool>{{"channel1", true}, {"x", false}, {"", true}, {"y", false}}));
}

TEST_F(Settings, GetAllSettingsReadsEveryRow) {
  open();
  ASSERT_TRUE(db_->SetSetting("a", "1").ok());
  ASSERT_TRUE(db_->SetSetting("b", "").ok());
  ASSERT_TRUE(db_->SetChannelState("c", true).ok());
  auto all = db_->GetAllSettings();
  ASSERT_TRUE(all.ok());
  // Channel states are rows of the same table, so they appear here under their prefixed keys. The
  // empty value of "b" is kept, not left out.
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"channel_state_c", "true"}}));
}

// Sets a variable for the guard's lifetime, or removes it when value is null, then restores what
// was there so that one test can't affect the next. The optional tells a variable that was unset
// from one that was empty, since the first has to be removed again.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(Settings, DefaultsTable) {
  const auto& d = DefaultSettings();
  ASSERT_EQ(d.size(), 35u);
  EXPECT_EQ(d.front().key, "recordings_dir");
  EXPECT_EQ(d[4].key, "ftp_password");
  EXPECT_EQ(d[4].value, "");
  EXPECT_EQ(d.back().key, "vpn_default");
  EXPECT_EQ(d.back().value, "none");
  std::set<std::string> keys;
  for (const auto& s : d) keys.insert(s.key);
  // As many distinct keys as entries means that no key is listed twice; a second entry would
  // otherwise go unnoticed.
  EXPECT_EQ(keys.size(), 35u);
}

TEST_F(Settings, InitDefaultsOnNewStore) {
  EnvGuard env("SONARCH_FTP_PASSWORD", "ftp-from-env");
  open();
  LogCapture log;
  ASSERT_TRUE(db_->InitDefaultSettings().ok());
  auto all = db_->GetAllSettings();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 35u);
  int nonEmpty = 0;
  for (const auto& d : DefaultSettings()) {
    SCOPED_TRACE(d.key);
    // Its default is empty but the stored value comes from the environment, so it is checked
    // separately below.
    if (d.key == "ftp_password") continue;
    EXPECT_EQ(all->at(d.key), d.value);
    // Counts the defaults that have text. Writing an empty default to a missing key is no change
    // and leaves no history row, so only these add one, and the FTP password adds the one more
    // expected below.
    nonEmpty += !d.value.empty();
  }
  EXPECT_EQ(all->at("ftp_password"), "ftp-from-env");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings_history"), nonEmpty + 1);
  EXPECT_EQ(one("SELECT old_value || '|' || new_value FROM settings_history WHERE record_id = 'ftp_password'"),
            "|********");
  EXPECT_EQ(log.countContaining("ftp-from-env"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings_history WHERE new_value = 'ftp-from-env'"), 0);

  // A second start changes nothing and writes no history.
  ASSERT_TRUE(db_->InitDefaultSettings().ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings_history"), nonEmpty + 1);
  EXPECT_EQ(*db_->GetSetting("ftp_password"), "ftp-from-env");
}

TEST_F(Settings, InitDefaultsRandomFTPPasswordWithoutEnvironment) {
  // An empty variable counts as not set, so a password has to be generated.
  EnvGuard env("SONARCH_FTP_PASSWORD", "");
  open();
  ASSERT_TRUE(db_->InitDefaultSettings().ok());
  const std::string pw = *db_->GetSetting("ftp_password");
  EXPECT_EQ(pw.size(), 24u);
  // Opens the same store again, as a restart would. The second run finds a stored password and
  // must not generate another.
  open();
  ASSERT_TRUE(db_->InitDefaultSettings().ok());
  EXPECT_EQ(*db_->GetSetting("ftp_password"), pw);  // kept across starts
}

TEST_F(Settings, EmptyStoredSettingIsBackAtDefaultAndOthersKept) {
  EnvGuard env("SONARCH_FTP_PASSWORD", "pw");
  open();
  ASSERT_TRUE(db_->InitDefaultSettings().ok());
  // Emptying a setting is how it returns to its default on the next run, whereas the changed port,
  // 1445 instead of 445, must survive.
  ASSERT_TRUE(db_->SetSetting("smb_share", "").ok());
  ASSERT_TRUE(db_->SetSetting("smb_port", "1445").ok());
  exec("DELETE FROM settings_history");
  ASSERT_TRUE(db_->InitDefaultSettings().ok());
  EXPECT_EQ(*db_->GetSetting("smb_share"), "share");
  EXPECT_EQ(*db_->GetSetting("smb_port"), "1445");
  // One row only: the settings whose default is empty are written again too, but their values
  // don't change.
  EXPECT_EQ(history(), (std::vector<std::string>{"settings|smb_share|smb_share||share|system"}));
}

}  // namespace
}  // namespace sonarch::database::testing
