// The OpenVPN client's own steps: the temporary configuration, the output parser, the status refresh
// on tun0, the merges of UpdateConfig and the refusals of Start, with a recording tool runner (the
// launch against a real server is the system suite's).

#include "vpn/openvpn_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/timer.h"
#include "database/database.h"
#include "optimization/timings.h"
#include "vpn/openvpn_config.h"
#include "vpn/vpn_test_env.h"

namespace sonarch::vpn {
namespace {

using namespace std::chrono_literals;
using testing::EventMessages;
using testing::FakeTools;
using testing::LogHas;
using testing::ReadFile;
using testing::WorkDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// The tail createTempConfig puts after the filtered text, compared byte for byte, so the Cyrillic
// comment line and the absent final newline count too. daemon and log can come only from here,
// since the filter strips both from the operator's file.
constexpr const char* kBlock = "\n\n; Дополнительные опции\ndaemon\nlog /tmp/openvpn.log\nverb 3\nauth-nocache";

// Goes to the database itself, so a test compares what was persisted and not what the client holds
// in memory.
std::string setting(const char* key) { return *database::GetDB()->GetSetting(key); }

// Each test gets a directory and a client of its own, but settings and OPENVPN events can carry
// over from what ran before. Tests therefore seed the settings they depend on and look at event
// counts or the last event, not at the whole list.
class OpenVPNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = WorkDir() + "/ovpn-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    config_ = dir_ + "/client.ovpn";
    client_ = testing::Keep(new OpenVPNClient(tools_.runner()));  // detached tasks may outlive the test
    testing::ClearLog();
  }
  std::string dir_;
  std::string config_;
  // Switches the client on without a path: the background start that UpdateConfig schedules fails at
  // once; waiting for its event keeps it out of what the test looks at next.
  void enable() {
    // Counts the refusals instead of looking for one: a test may call enable() several times, and
    // the event of an earlier call would satisfy a plain search at once.
    const auto refusals = [] {
      int n = 0;
      for (const auto& e : EventMessages("OPENVPN")) n += e == "Конфигурационный файл не указан";
      return n;
    };
    // Taken before the switch-on, because the background start can fail before UpdateConfig has
    // returned. A count taken later could already include the new event, and the wait would then
    // time out.
    const int before = refusals();
    // UpdateConfig reads an empty path as "keep the held one", so this start is refused only on a
    // client that has not been given a path yet.
    EXPECT_FALSE(client_->UpdateConfig(true, "", "", ""));
    ASSERT_TRUE(testing::WaitFor([&] { return refusals() > before; }));
  }
  // The client's runner comes from this object, so it has to live as long as the client does, past
  // the end of the test.
  FakeTools& tools_ = *testing::Keep(new FakeTools());
  OpenVPNClient* client_ = nullptr;
};

// The filter only removes lines; createTempConfig then adds a newline, the auth-user-pass line and
// another newline. "client\n# auth-user-pass…\nauth-user-pass /etc/old\nremote a 1194" is first
// cut to "client\nremote a 1194" and then extended. When the text already ends in a newline, as
// "client\n" does, the same step leaves a blank line before the added one.
TEST_F(OpenVPNTest, TempConfigTable) {
  struct Case {
    std::string name;
    std::string file;
    std::string credentials;
    std::string body;
  } cases[] = {
      {"no credentials: the text unchanged", "client\nauth-user-pass\nremote a 1194\n", "",
       "client\nauth-user-pass\nremote a 1194\n"},
      {"credentials replace every line naming auth-user-pass, comments too",
       "client\n# auth-user-pass is set below\nauth-user-pass /etc/old\nremote a 1194", "/etc/vpn/auth/auth.txt",
       "client\nremote a 1194\nauth-user-pass /etc/vpn/auth/auth.txt\n"},
      {"a path with a blank is quoted", "client\n", "/etc/my vpn/auth/auth.txt",
       "client\n\nauth-user-pass \"/etc/my vpn/auth/auth.txt\"\n"},
  };
  for (const auto& c : cases) {
    WriteFile(config_, c.file);
    // Hands over the path that createTempConfig reads from the client; with enabled false no start
    // is scheduled.
    EXPECT_FALSE(client_->UpdateConfig(false, config_, "", ""));
    auto path = client_->createTempConfig(c.credentials);
    ASSERT_TRUE(path.ok()) << c.name << ": " << path.error().str();
    EXPECT_EQ(fs::path(*path).parent_path(), fs::path(WorkDir() + "/tmp")) << c.name;
    EXPECT_EQ(fs::path(*path).filename().string().rfind("openvpn_temp_", 0), 0u) << c.name;
    EXPECT_EQ(ReadFile(*path), c.body + kBlock) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be exactly
    // 0600. The copy holds whatever keys the operator's inline blocks contain, and nobody but the
    // owner may read it.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    fs::remove(*path);
  }
}

TEST_F(OpenVPNTest, ParseOutputTable) {
  struct Case {
    std::string chunk;
    bool connected;
    std::string ip;
    std::string event;  // the last OPENVPN event written, "" for none
  } cases[] = {
      {"Sat Dec 26 ... Initialization Sequence Completed\n...AUTH FAILED", true, "", "Инициализация OpenVPN завершена"},
      {"SIGTERM[soft,auth-failure] received, process exiting: AUTH FAILED", false, "", "Ошибка аутентификации"},
      {"TCP: connection failed to 1.2.3.4", false, "", "Ошибка соединения"},
      {"net_addr_v4_add: assigned IP 10.9.0.7/24 ... IP 10.9.0.2", true, "10.9.0.2", "Получен IP: 10.9.0.2"},
      {"assigned ip but IP", false, "", ""},
      {"Initializ", false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(client_->Stop());
    enable();
    // Counted after Stop and enable(), so that their own events are not taken for the parser's.
    const size_t before = EventMessages("OPENVPN").size();
    client_->parseOutput(c.chunk);
    EXPECT_EQ(client_->IsConnected(), c.connected) << c.chunk;
    EXPECT_EQ(client_->ConnectionIP(), c.ip) << c.chunk;
    const auto events = EventMessages("OPENVPN");
    EXPECT_EQ(events.size() > before ? events.back() : "", c.event) << c.chunk;
  }
}

// The refresh asks ifconfig first and falls back to ip when that fails. The three stages are an
// answer from ifconfig, an answer from ip alone, and none from either, which means the connection
// is lost.
TEST_F(OpenVPNTest, StatusRefreshReadsTun0) {
  enable();
  tools_.on("ifconfig tun0", 0,
            "tun0: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1500\n"
            "        inet 10.9.0.2  netmask 255.255.255.0  destination 10.9.0.2\n");
  client_->updateConnectionStatus();
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(client_->ConnectionIP(), "10.9.0.2");
  // The last event is certain to be the refresh's own only because enable() waited for the
  // background start to write its refusal.
  EXPECT_EQ(EventMessages("OPENVPN").back(), "Подключение установлено | IP: 10.9.0.2");

  tools_.on("ifconfig tun0", 1, "tun0: error fetching interface information: Device not found\n");
  tools_.on("ip addr show tun0", 0, "5: tun0: <POINTOPOINT> mtu 1500\n    inet 10.9.0.3/24 scope global tun0\n");
  client_->updateConnectionStatus();
  EXPECT_EQ(client_->ConnectionIP(), "10.9.0.3");

  tools_.on("ip addr show tun0", 1, "Device \"tun0\" does not exist.\n");
  client_->updateConnectionStatus();
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(client_->ConnectionIP(), "");
  EXPECT_EQ(EventMessages("OPENVPN").back(), "Подключение потеряно");
  EXPECT_TRUE(LogHas("❌ OpenVPN connection lost"));
}

// Empty arguments and the mask "********" both mean "leave as it is", in memory and in the
// database alike.
TEST_F(OpenVPNTest, UpdateConfigMergesAndKeepsThePassword) {
  EXPECT_FALSE(database::GetDB()->SetSetting("openvpn_password", "stored-secret"));
  EXPECT_FALSE(client_->UpdateConfig(false, "/etc/openvpn/a.ovpn", "alice", "first-secret"));
  EXPECT_EQ(setting("openvpn_password"), "first-secret");
  // The rows build on each other. The first keeps everything, the second changes the path to
  // b.ovpn while the mask keeps first-secret, and the third changes user and password but still
  // expects b.ovpn.
  struct Case {
    std::string path, user, password;
    std::string wantPath, wantUser, wantPassword;
  } cases[] = {
      {"", "", "", "/etc/openvpn/a.ovpn", "alice", "first-secret"},
      {"/etc/openvpn/b.ovpn", "", "********", "/etc/openvpn/b.ovpn", "alice", "first-secret"},
      {"", "bob", "new-secret", "/etc/openvpn/b.ovpn", "bob", "new-secret"},
  };
  for (const auto& c : cases) {
    // UpdateConfig has to write the merged path back even when nothing changed: the first row
    // passes "" and still expects a.ovpn in the database, which can only come from the value the
    // client holds.
    EXPECT_FALSE(database::GetDB()->SetSetting("openvpn_config_path", ""));  // as the endpoint stores an empty value
    EXPECT_FALSE(client_->UpdateConfig(false, c.path, c.user, c.password));
    const auto status = client_->GetStatus();
    EXPECT_EQ(status["config_path"], c.wantPath);
    EXPECT_EQ(status["auth_user"], c.wantUser);
    EXPECT_EQ(client_->authPassword(), c.wantPassword);
    EXPECT_EQ(setting("openvpn_config_path"), c.wantPath);
    EXPECT_EQ(setting("openvpn_auth_user"), c.wantUser);
    EXPECT_EQ(setting("openvpn_password"), c.wantPassword);
    EXPECT_EQ(setting("openvpn_enabled"), "false");
  }
  EXPECT_EQ(EventMessages("SETTINGS").back(), "Изменение настроек | Канал: system | OpenVPN = выключен");
  // Saving settings on an idle, switched-off client runs no tool, not even for clean-up.
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_FALSE(LogHas("new-secret"));
}

TEST_F(OpenVPNTest, StartRefusalsRunNothing) {
  // Starting a disabled client is no error; it simply does nothing.
  EXPECT_FALSE(client_->Start());  // disabled
  EXPECT_FALSE(client_->UpdateConfig(true, "", "", ""));
  std::this_thread::sleep_for(200ms);  // the background start of the switch-on fails the same way
  EXPECT_EQ(client_->Start().message(), "OpenVPN config not specified");
  fs::create_directories(dir_ + "/dir.ovpn");
  WriteFile(dir_ + "/shadow", "root:$y$j9T$SECRETHASH:19000:0:99999:7:::\nclient\n");
  // The plugin line would merely be left out; it is the ca path under /proc that refuses the whole
  // file, and the error names the directive but not the path.
  WriteFile(dir_ + "/hooks.ovpn", "client\nplugin /x/p.so\nca /proc/self/environ\n");
  const std::string missing = "config file not found: ";
  // The events come in three forms: not found with the path, not allowed with the path (a relative
  // one), and not allowed with the error text for a file that was read but rejected.
  struct Case {
    std::string path, error, event;
  } cases[] = {
      {dir_ + "/missing.ovpn", missing + dir_ + "/missing.ovpn",
       "Конфигурационный файл не найден | Путь: " + dir_ + "/missing.ovpn"},
      // Refused places read exactly like a missing file, in the reply, the log and the event.
      {dir_ + "/dir.ovpn", missing + dir_ + "/dir.ovpn",
       "Конфигурационный файл не найден | Путь: " + dir_ + "/dir.ovpn"},
      {"/dev/zero", missing + "/dev/zero", "Конфигурационный файл не найден | Путь: /dev/zero"},
      {"/proc/self/environ", missing + "/proc/self/environ",
       "Конфигурационный файл не найден | Путь: /proc/self/environ"},
      {"relative.ovpn", "config file path is not absolute: relative.ovpn",
       "Недопустимый конфигурационный файл | Путь: relative.ovpn"},
      // Read, but no configuration: refused with a line number, the line itself goes nowhere.
      {dir_ + "/shadow", "config file is malformed: line 1",
       "Недопустимый конфигурационный файл: config file is malformed: line 1"},
      {dir_ + "/hooks.ovpn", "config file refers to a file that cannot be used: ca",
       "Недопустимый конфигурационный файл: config file refers to a file that cannot be used: ca"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(client_->Stop());
    EXPECT_FALSE(database::GetDB()->SetSetting("openvpn_config_path", c.path));
    // Switching on succeeds even with an unusable path; the file is judged only when a start is
    // attempted.
    EXPECT_FALSE(client_->UpdateConfig(true, c.path, "", ""));
    std::this_thread::sleep_for(100ms);
    testing::ClearLog();
    EXPECT_EQ(client_->Start().message(), c.error);
    EXPECT_EQ(EventMessages("OPENVPN").back(), c.event) << c.path;
  }
  EXPECT_FALSE(LogHas("SECRETHASH"));
  for (const auto& e : EventMessages("OPENVPN")) EXPECT_EQ(e.find("SECRETHASH"), std::string::npos) << e;
  // Not even the clean-up ran: a refused file leaves a running tunnel alone.
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/auth"));
}

// The names are reported in the order they first appear in the file, without their arguments,
// which may hold paths or commands.
TEST_F(OpenVPNTest, TempConfigLeavesOutHooksAndSaysWhich) {
  WriteFile(config_, "client\nscript-security 2\nup \"/bin/sh /x/evil.sh\"\nremote 127.0.0.1 1194\nplugin /x/p.so\n");
  EXPECT_FALSE(client_->UpdateConfig(false, config_, "", ""));
  auto path = client_->createTempConfig(OpenVPNCredentialsPath());
  ASSERT_TRUE(path.ok()) << path.error().str();
  // The path is expected without quotes, which holds as long as the working directory contains no
  // blank, quote or backslash.
  EXPECT_EQ(ReadFile(*path),
            "client\nremote 127.0.0.1 1194\n\nauth-user-pass " + OpenVPNCredentialsPath() + "\n" + kBlock);
  EXPECT_EQ(EventMessages("OPENVPN").back(), "Директивы конфигурации пропущены: script-security, up, plugin");
  EXPECT_TRUE(LogHas("OpenVPN config: directives left out: script-security, up, plugin"));
  EXPECT_FALSE(LogHas("evil.sh"));
  fs::remove(*path);
}

// Only the Stop between RestoreState and the end of the delay keeps the restored start from
// running.
TEST_F(OpenVPNTest, StopOnAnIdleClientWritesNothingAndCancelsTheRestore) {
  WriteFile(config_, "client\n");
  EXPECT_FALSE(database::GetDB()->SetSetting("openvpn_enabled", "true"));
  // A tripwire: if the delayed Start did run, this missing file would make it write the log line
  // looked for below.
  EXPECT_FALSE(database::GetDB()->SetSetting("openvpn_config_path", dir_ + "/missing.ovpn"));
  EXPECT_FALSE(database::GetDB()->SetSetting("openvpn_was_running", "true"));
  // Must exist before RestoreState schedules its work, so that the delay passes when the test
  // advances the clock and not in real time.
  base::ManualTimerClock clock;
  client_->RestoreState();
  EXPECT_EQ(EventMessages("OPENVPN").back(), "Восстановление подключения после перезагрузки");
  EXPECT_FALSE(client_->Stop());
  clock.Advance(optimization::GetTimings().openvpnRestoreDelay + 500ms);  // past the restore delay
  EXPECT_FALSE(LogHas("OpenVPN config file not found"));                  // the delayed Start never ran
  // Stopping a client that was not running must not erase the mark that asks for a restore.
  EXPECT_EQ(setting("openvpn_was_running"), "true");
  EXPECT_TRUE(tools_.calls().empty());
  // Put back because the database outlives this test, and a leftover "true" could lead a later
  // client to restore itself.
  EXPECT_FALSE(database::GetDB()->SetSetting("openvpn_enabled", "false"));
  EXPECT_FALSE(database::GetDB()->SetSetting("openvpn_was_running", "false"));
}

}  // namespace
}  // namespace sonarch::vpn
