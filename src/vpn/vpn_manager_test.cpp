// The VPN manager over two scripted clients: the switch at the third failed check in a row, a good
// check that starts the count again, a StopAll that cancels a switch under way, defaults that name no
// client, and the status map.

#include "vpn/vpn_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/database.h"
#include "vpn/vpn_test_env.h"

namespace sonarch::vpn {
namespace {

using namespace std::chrono_literals;
using testing::EventMessages;
using testing::WaitFor;

// A client whose state the tests set by hand. The counters and flags are atomic because the
// monitor thread uses them while the test does; the two strings are not, so the tests change them
// only while no monitor runs.
class FakeTunnel : public Tunnel {
 public:
  base::Error Start() override {
    // Counted before the error is looked at, so a failed start shows up in starts too.
    ++starts;
    if (!startError.empty()) return base::Error(startError);
    connected = true;
    return {};
  }
  base::Error Stop() override {
    ++stops;
    connected = false;
    return {};
  }
  bool IsConnected() override { return connected && enabled; }
  bool IsEnabled() override { return enabled; }
  std::string ConnectionIP() override { return connected ? ip : ""; }
  bool TestConnectivity() override {
    ++probes;
    return works.load();
  }

  std::atomic<int> starts{0}, stops{0}, probes{0};
  std::atomic<bool> connected{false}, enabled{true}, works{true};
  std::string startError;
  std::string ip;
};

class VPNManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovpn_.ip = "10.9.0.2";
    wg_.ip = "10.8.0.2";
    manager_ = testing::Keep(new VPNManager(&ovpn_, &wg_));  // its monitor may outlive the test
    // The event log is shared by the whole test binary; this mark lets events() return only what
    // the current test added.
    eventsBefore_ = EventMessages("VPN").size();
  }
  // Ends the monitor without joining its thread, which is why the fixture's objects are kept
  // beyond the test.
  void TearDown() override { manager_->StopAll(); }
  std::vector<std::string> events() {
    auto all = EventMessages("VPN");
    return std::vector<std::string>(all.begin() + static_cast<long>(eventsBefore_), all.end());
  }
  FakeTunnel& ovpn_ = *testing::Keep(new FakeTunnel());
  FakeTunnel& wg_ = *testing::Keep(new FakeTunnel());
  VPNManager* manager_ = nullptr;
  size_t eventsBefore_ = 0;
};

TEST_F(VPNManagerTest, ThirdFailedCheckInARowSwitchesToTheOtherClient) {
  manager_->SetDefaultVPN("wireguard");
  manager_->StartDefaultVPN();
  ASSERT_EQ(manager_->CurrentVPN(), "wireguard");
  wg_.works = false;  // handshake but no probe reply
  // CurrentVPN needs the lock that the switch holds to its end, so once "openvpn" is seen the
  // success event has been logged too.
  ASSERT_TRUE(WaitFor([&] { return manager_->CurrentVPN() == "openvpn"; }));
  EXPECT_EQ(wg_.stops.load(), 1);
  EXPECT_EQ(ovpn_.starts.load(), 1);
  EXPECT_EQ(manager_->FailCount(), 0);
  // The handshake warning comes with each of the three failed checks, the loss message only with
  // the first.
  const std::vector<std::string> want = {
      "Изменение настроек | VPN по умолчанию: none -> wireguard",
      "Запуск VPN по умолчанию: wireguard",
      "WireGuard запущен как VPN по умолчанию",
      "WireGuard: есть handshake, но нет связи",
      "Потеряно подключение для wireguard",
      "WireGuard: есть handshake, но нет связи",
      "WireGuard: есть handshake, но нет связи",
      "Обнаружено 3 ошибок, переключение VPN",
      "Переключение VPN: wireguard не работает, попытка подключить альтернативу",
      "WireGuard остановлен для переключения",
      "Попытка запустить OpenVPN как альтернативу",
      "Успешно переключено на openvpn",
  };
  auto got = events();
  ASSERT_GE(got.size(), want.size());
  // Only the beginning is compared, which leaves room for events that follow the switch.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  // A switch changes the current VPN, not the stored default.
  EXPECT_EQ(*database::GetDB()->GetSetting("vpn_default"), "wireguard");
}

TEST_F(VPNManagerTest, AGoodCheckStartsTheCountAgain) {
  manager_->SetDefaultVPN("openvpn");
  manager_->StartDefaultVPN();
  ASSERT_EQ(manager_->CurrentVPN(), "openvpn");
  ovpn_.connected = false;
  // The count stays at 2 for about one 50 ms check interval, while WaitFor looks every 10 ms, so
  // there is time to reconnect before the third check.
  ASSERT_TRUE(WaitFor([&] { return manager_->FailCount() == 2; }));
  ovpn_.connected = true;
  ASSERT_TRUE(WaitFor([&] { return manager_->FailCount() == 0; }));
  ovpn_.connected = false;
  // The count may already have moved past 1 when it is polled, hence the comparison with "at
  // least".
  ASSERT_TRUE(WaitFor([&] { return manager_->FailCount() >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return manager_->CurrentVPN() == "wireguard"; }));
  auto got = events();
  EXPECT_NE(std::find(got.begin(), got.end(), "Подключение восстановлено для openvpn"), got.end());
}

TEST_F(VPNManagerTest, StopAllDuringTheSwitchStartsNothing) {
  manager_->SetDefaultVPN("wireguard");
  manager_->StartDefaultVPN();
  wg_.connected = false;
  ASSERT_TRUE(WaitFor([&] { return wg_.stops.load() == 1; }));  // the switch is in its pause
  manager_->StartDefaultVPN();                                  // ignored while switching
  EXPECT_EQ(events().back(), "Попытка запуска во время переключения, игнорируется");
  EXPECT_EQ(wg_.starts.load(), 1);
  manager_->StopAll();
  std::this_thread::sleep_for(2500ms);  // past the pause
  EXPECT_EQ(ovpn_.starts.load(), 0);
  EXPECT_EQ(manager_->CurrentVPN(), "none");
  EXPECT_FALSE(ovpn_.connected.load());
}

TEST_F(VPNManagerTest, DefaultsThatNameNoClientAndDisabledAlternatives) {
  // An unknown name and "none" end in the same branch: nothing is started and no monitor is
  // created.
  for (const char* type : {"none", "bogus"}) {
    manager_->SetDefaultVPN(type);
    manager_->StartDefaultVPN();
    EXPECT_EQ(manager_->CurrentVPN(), "none");
  }
  // Four check intervals, enough for a monitor started by mistake to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ovpn_.starts.load() + wg_.starts.load(), 0);
  EXPECT_EQ(events().back(), "VPN по умолчанию не настроен");

  // A failed start counts once and watches nothing.
  wg_.startError = "private key not specified";
  manager_->SetDefaultVPN("wireguard");
  manager_->StartDefaultVPN();
  EXPECT_EQ(manager_->CurrentVPN(), "none");
  // StartDefaultVPN sets the count to 0 before it adds the failure, so earlier attempts do not
  // matter.
  EXPECT_EQ(manager_->FailCount(), 1);
  EXPECT_EQ(events().back(), "Ошибка запуска WireGuard: private key not specified");

  // A disabled alternative ends the watch.
  wg_.startError.clear();
  ovpn_.enabled = false;
  manager_->StartDefaultVPN();
  wg_.works = false;
  // This takes three failed checks and the full switch pause. The event stays the last one because
  // the failed switch leaves no monitor behind.
  ASSERT_TRUE(WaitFor([&] { return events().back() == "Не удалось переключить VPN: openvpn is disabled"; }));
  EXPECT_EQ(manager_->CurrentVPN(), "none");
  EXPECT_EQ(ovpn_.starts.load(), 0);
}

TEST_F(VPNManagerTest, StatusHasItsTenKeys) {
  auto s = manager_->GetStatus();
  // The keys come out in sorted order because the status is built from a std::map, and the text
  // ends with a newline.
  EXPECT_EQ(base::ToWire(s),
            "{\"current_vpn\":\"none\",\"default_vpn\":\"none\",\"fail_count\":0,\"max_failures\":3,"
            "\"openvpn_connected\":false,\"openvpn_connection_ip\":\"\",\"openvpn_enabled\":true,"
            "\"wireguard_connected\":false,\"wireguard_connection_ip\":\"\",\"wireguard_enabled\":true}\n");
  // The status asks the client itself, so the address appears although the manager started
  // nothing.
  wg_.connected = true;
  EXPECT_EQ(manager_->GetStatus()["wireguard_connection_ip"], "10.8.0.2");
}

}  // namespace
}  // namespace sonarch::vpn
