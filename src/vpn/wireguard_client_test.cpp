// The WireGuard client with a recording tool runner: the peer file, the exact command sequence, the
// checks of stored values, the guard that deletes only WireGuard interfaces, secrets kept out of the
// log, the merges of UpdateConfig and a Stop that cancels a pending rebuild.

#include "vpn/wireguard_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/testing/scoped_timings.h"
#include "base/timer.h"
#include "database/database.h"
#include "optimization/timings.h"
#include "vpn/vpn_test_env.h"

namespace sonarch::vpn {
namespace {

using namespace std::chrono_literals;
using testing::EventMessages;
using testing::FakeTools;
using testing::LogHas;
using testing::LogLines;
using testing::ReadFile;
using testing::WorkDir;
namespace fs = std::filesystem;

// The key fixtures must pass the key check, since the tests build valid configurations from them;
// "short" and "x" are the values that fail it. kPriv and kPsk are also the texts TearDown searches
// the log for.
constexpr const char* kPriv = "wHrfwHswpp0XK7zT/kqptTzXV1PmlwQ/mv0hoVuJPk8=";
constexpr const char* kPub = "8FAlxOwmAqKEjGsumMHtH0qjEq6JEMpYpMHqqGN9HWY=";
constexpr const char* kPsk = "BpwsaCl0XNjy6Sro8VALIdBMVwJo6ozGM5MdWN+XdlY=";
// The exact text every wg command begins with. It is part of the expected command strings, so a
// change in how the client calls wg shows up in the sequence tests.
constexpr const char* kWg = "env -u WG_HIDE_KEYS wg";

WireGuardConfig working(bool enabled = true) {
  WireGuardConfig c;
  c.Enabled = enabled;
  c.Interface = "wg0";
  c.PrivateKey = kPriv;
  c.Address = "10.8.0.2/24, fd00::2/64";
  c.MTU = 1380;
  c.PeerPublicKey = kPub;
  c.PeerAllowedIPs = "10.8.0.0/24, 0.0.0.0/0";
  c.PeerEndpoint = "192.168.77.1:51820";
  c.PeerPersistentKeepalive = 25;
  return c;
}

// Gives each test a new client with its own recording tools and directory. The settings database
// is shared between tests, so a test that stores odd values has to put them back.
class WireGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is made here, not the directory: one test relies on it not existing until the
    // client writes its file.
    dir_ = WorkDir() + "/wg-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    client_ = testing::Keep(new WireGuardClient(tools_.runner(), dir_));  // detached tasks may outlive the test
    // Old lines must go, because configureAndStart stops waiting as soon as it finds a "Failed to
    // start WireGuard" line, and one left by an earlier test would end the wait at once.
    testing::ClearLog();
  }
  // Runs after every test, so each scenario also proves that neither the private nor the preshared
  // key reached the log, and that the private key is in no event.
  void TearDown() override {
    for (const auto& line : LogLines()) {
      EXPECT_EQ(line.find(kPriv), std::string::npos) << line;
      EXPECT_EQ(line.find(kPsk), std::string::npos) << line;
    }
    for (const auto& e : EventMessages("WIREGUARD")) EXPECT_EQ(e.find(kPriv), std::string::npos) << e;
  }
  // Configures without starting, then switches on: UpdateConfig's background start runs now.
  void configureAndStart(const WireGuardConfig& c) {
    // The first update is disabled, so the values are held and saved while no tool may run; the
    // check of calls() below proves it.
    WireGuardConfig off = c;
    off.Enabled = false;
    EXPECT_FALSE(client_->UpdateConfig(off));
    ASSERT_TRUE(tools_.calls().empty());
    ASSERT_FALSE(client_->Start());  // disabled: nothing
    WireGuardConfig on = c;
    on.Enabled = true;
    EXPECT_FALSE(client_->UpdateConfig(on));
    // The start runs in the background, so the wait ends on either outcome and tests of a failing
    // start can use this helper too. The caller must still check IsConnected. A failed ASSERT here
    // returns from the helper only; the test body goes on.
    ASSERT_TRUE(testing::WaitFor([&] { return client_->IsConnected() || LogHas("Failed to start WireGuard"); }));
  }
  std::string dir_;
  FakeTools& tools_ = *testing::Keep(new FakeTools());
  WireGuardClient* client_ = nullptr;
};

TEST(WireGuardFile, LinesInOrder) {
  WireGuardConfig c = working();
  EXPECT_EQ(WireGuardConfigText(c), std::string("[Interface]\nPrivateKey = ") + kPriv +
                                        "\n\n[Peer]\nPublicKey = " + kPub +
                                        "\nAllowedIPs = 10.8.0.0/24, 0.0.0.0/0\nEndpoint = 192.168.77.1:51820\n"
                                        "PersistentKeepalive = 25\n");
  // The optional lines: a preshared key adds its line between PublicKey and Endpoint, while empty
  // allowed networks and a keepalive of 0 leave theirs out.
  c.PeerPresharedKey = kPsk;
  c.PeerAllowedIPs = "";
  c.PeerPersistentKeepalive = 0;
  EXPECT_EQ(WireGuardConfigText(c), std::string("[Interface]\nPrivateKey = ") + kPriv + "\n\n[Peer]\nPublicKey = " +
                                        kPub + "\nPresharedKey = " + kPsk + "\nEndpoint = 192.168.77.1:51820\n");
  EXPECT_EQ(RoutedNetworks("10.8.0.0/24, 0.0.0.0/0, fd00::/64,, 10.9.0.0/16"),
            (std::vector<std::string>{"10.8.0.0/24", "10.9.0.0/16"}));
}

// Each case changes a fresh valid configuration and names the JSON key expected back, with "" for
// no complaint. Values with a line break matter most: written to the peer file they would add a
// line of their own, such as a second [Peer].
TEST(WireGuardChecks, EachValueByItsKey) {
  struct Case {
    std::function<void(WireGuardConfig&)> change;
    std::string key;
  } cases[] = {
      {[](WireGuardConfig&) {}, ""},
      {[](WireGuardConfig& c) { c.Interface = "-wg0"; }, "interface"},
      {[](WireGuardConfig& c) { c.Interface = "wg0/../x"; }, "interface"},
      {[](WireGuardConfig& c) { c.PrivateKey = "short"; }, "private_key"},
      {[](WireGuardConfig& c) { c.Address = "10.8.0.2"; }, "address"},
      {[](WireGuardConfig& c) { c.MTU = 575; }, "mtu"},
      {[](WireGuardConfig& c) { c.MTU = 9001; }, "mtu"},
      {[](WireGuardConfig& c) { c.PeerPublicKey = std::string(kPub) + "\nPostUp = id"; }, "peer_public_key"},
      {[](WireGuardConfig& c) { c.PeerPresharedKey = "x"; }, "peer_preshared_key"},
      {[](WireGuardConfig& c) { c.PeerAllowedIPs = "10.8.0.0/24\n[Peer]"; }, "peer_allowed_ips"},
      {[](WireGuardConfig& c) { c.PeerEndpoint = "192.168.77.1"; }, "peer_endpoint"},
      {[](WireGuardConfig& c) { c.PeerPersistentKeepalive = 65536; }, "peer_persistent_keepalive"},
      {[](WireGuardConfig& c) { c.Interface = "."; }, "interface"},
      {[](WireGuardConfig& c) { c.Interface = ".."; }, "interface"},
      // A control character in any text value, also where the list parser would skip it as a blank.
      {[](WireGuardConfig& c) { c.Address = "10.8.0.2/32\t"; }, "address"},
      {[](WireGuardConfig& c) { c.DNS = "1.1.1.1\nPostUp = id"; }, "dns"},
      {[](WireGuardConfig& c) { c.DNS = "1.1.1.1\x7f"; }, "dns"},
      {[](WireGuardConfig& c) { c.PeerAllowedIPs = "\t10.8.0.0/24"; }, "peer_allowed_ips"},
      {[](WireGuardConfig& c) { c.PeerEndpoint = "192.168.77.1:51820\r"; }, "peer_endpoint"},
      {[](WireGuardConfig& c) { c.DNS = "1.1.1.1, 8.8.8.8"; }, ""},
      // Kept values are not checked: empty texts, numbers of 0 or less.
      {[](WireGuardConfig& c) {
         c.PrivateKey = c.Address = c.PeerEndpoint = "";
         c.MTU = 0;
       },
       ""},
      {[](WireGuardConfig& c) {
         // Negative numbers would be outside the range if they were checked; they pass because
         // they mean "keep the held value".
         c.PeerPersistentKeepalive = -5;
         c.MTU = -1;
       },
       ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    WireGuardConfig c = working();
    cases[i].change(c);
    EXPECT_EQ(InvalidWireGuardValue(c, true), cases[i].key) << "case " << i;
  }
  // "********" keeps a held key in a request; stored, it is no key at all.
  WireGuardConfig masked = working();
  // Both keys are masked, yet the stored check reports only private_key, because the first broken
  // value is the one returned.
  masked.PrivateKey = masked.PeerPresharedKey = "********";
  EXPECT_EQ(InvalidWireGuardValue(masked, true), "");
  EXPECT_EQ(InvalidWireGuardValue(masked, false), "private_key");
}

// Fixes the whole command sequence of a start and of a stop, together with the file and the stored
// flag that go with them.
TEST_F(WireGuardTest, StartRunsTheManualSetupInOrder) {
  tools_.on(std::string(kWg) + " show wg0", 1, "Unable to access interface: No such device\n");
  configureAndStart(working());
  ASSERT_TRUE(client_->IsConnected()) << testing::LogLines().back();
  // The IPv6 address yields no "ip addr add" and the default route no "ip route add". The last
  // "show" also gets exit status 1 here, yet the client counts as connected, so that answer does
  // not fail the start.
  const std::vector<std::string> want = {
      std::string(kWg) + " show wg0",  // clean-up: no WireGuard interface, nothing deleted
      std::string(kWg) + " show wg0",  // step 1 likewise
      "ip link add wg0 type wireguard",
      "ip link set wg0 up",
      std::string(kWg) + " setconf wg0 " + dir_ + "/wg0.conf",
      "ip addr add 10.8.0.2/24 dev wg0",
      "ip route add 10.8.0.0/24 dev wg0",
      "ip link set mtu 1380 dev wg0",
      std::string(kWg) + " show wg0",
  };
  EXPECT_EQ(tools_.calls(), want);
  EXPECT_TRUE(LogHas("Skipping IPv6 address: fd00::2/64"));
  EXPECT_EQ(ReadFile(dir_ + "/wg0.conf"), WireGuardConfigText(client_->Config()));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/wg0.conf").c_str(), &st), 0);
  // The mask 07777 takes in the special bits as well as the permissions. The file holds the
  // private key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The flag stays "true" while the tunnel is up and turns "false" on Stop, which is how an
  // unclean end can be recognised later.
  EXPECT_EQ(*database::GetDB()->GetSetting("wireguard_was_running"), "true");

  // Stop: the interface answers `wg show` now, so its route and the link go.
  tools_.on(std::string(kWg) + " show wg0", 0, "interface: wg0\n");
  // Forgets the recorded calls but not the programmed replies: the deletions expected below happen
  // only if "show" still answers 0.
  tools_.clear();
  EXPECT_FALSE(client_->Stop());
  EXPECT_EQ(tools_.calls(), (std::vector<std::string>{std::string(kWg) + " show wg0",
                                                      "ip route del 10.8.0.0/24 dev wg0", "ip link delete wg0"}));
  EXPECT_EQ(*database::GetDB()->GetSetting("wireguard_was_running"), "false");
  tools_.clear();
  EXPECT_FALSE(client_->Stop());  // idle: nothing
  EXPECT_TRUE(tools_.calls().empty());
}

// The name is taken by a link of another kind, so creating it fails with "File exists". The
// clean-up must leave that link alone, and no route may be added or removed.
TEST_F(WireGuardTest, AnInterfaceThatIsNotWireGuardIsNeverDeleted) {
  WireGuardConfig c = working();
  c.Interface = "veth0";
  tools_.on(std::string(kWg) + " show veth0", 1, "Unable to access interface: Protocol not supported\n");
  tools_.on("ip link add veth0", 2, "RTNETLINK answers: File exists\n");
  configureAndStart(c);
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_TRUE(LogHas("Failed to start WireGuard: failed to create interface: exit status 2"));
  EXPECT_EQ(tools_.count("ip link delete"), 0);
  EXPECT_EQ(tools_.count("ip route"), 0);
}

// The failing tool echoes the private key in its error text. The log must carry that text with the
// key replaced, so the cause stays readable.
TEST_F(WireGuardTest, KeysInToolOutputAreMaskedAndWgNeverShowsThem) {
  tools_.on(std::string(kWg) + " show wg0", 1, "");
  tools_.on(std::string(kWg) + " setconf", 1,
            std::string("Key is not the correct length or format: `") + kPriv + "'\n");
  WireGuardConfig c = working();
  c.PeerPresharedKey = kPsk;
  configureAndStart(c);
  EXPECT_TRUE(
      LogHas("Failed to set config: exit status 1, output: Key is not the correct length or format: `********'"));
  // Every wg run drops WG_HIDE_KEYS, so `wg show` hides the private key whatever the environment says.
  for (const auto& call : tools_.calls()) {
    // Catches wg behind another command as well as a bare "wg" at the start, which would then fail
    // the prefix check. Names such as wg0 do not match, as a blank must follow "wg".
    if (call.find(" wg ") != std::string::npos || call.rfind("wg ", 0) == 0) {
      EXPECT_EQ(call.rfind(kWg, 0), 0u) << call;
    }
  }
}

// Writes straight to the store, past the checks of UpdateConfig. The bad interface and MTU leave
// the defaults in place on load, while the bad endpoint is refused at Start, before any command
// runs or the directory is made.
TEST_F(WireGuardTest, StoredValuesThatBreakARuleAreRefused) {
  auto* db = database::GetDB();
  EXPECT_FALSE(db->SetSetting("wireguard_enabled", "true"));
  EXPECT_FALSE(db->SetSetting("wireguard_private_key", kPriv));
  EXPECT_FALSE(db->SetSetting("wireguard_peer_public_key", kPub));
  EXPECT_FALSE(db->SetSetting("wireguard_peer_endpoint", "192.168.77.1:51820\nPostUp = touch /tmp/x"));
  EXPECT_FALSE(db->SetSetting("wireguard_interface", "bad/name"));
  EXPECT_FALSE(db->SetSetting("wireguard_mtu", "abc"));
  client_->LoadFromDB();
  EXPECT_EQ(client_->Config().Interface, "wg0");
  EXPECT_EQ(client_->Config().MTU, 1420);
  EXPECT_EQ(client_->Start().message(), "Invalid peer_endpoint");
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(db->SetSetting("wireguard_enabled", "false"));
  EXPECT_FALSE(db->SetSetting("wireguard_peer_endpoint", ""));
  EXPECT_FALSE(db->SetSetting("wireguard_interface", "wg0"));
  EXPECT_FALSE(db->SetSetting("wireguard_mtu", "1420"));
}

// The cases run in order on one client, so each sees what the earlier ones left. All are disabled,
// so nothing starts.
TEST_F(WireGuardTest, UpdateConfigMerges) {
  WireGuardConfig first = working(false);
  first.PeerPresharedKey = kPsk;
  EXPECT_FALSE(client_->UpdateConfig(first));
  struct Case {
    std::function<void(WireGuardConfig&)> change;
    std::function<bool(const WireGuardConfig&)> holds;
  } cases[] = {
      {[](WireGuardConfig& c) {
         // The two ways to keep a key in one request: the mask and an empty text.
         c.PrivateKey = "********";
         c.PeerPresharedKey = "";
       },
       [](const WireGuardConfig& c) { return c.PrivateKey == kPriv && c.PeerPresharedKey == kPsk; }},
      {[](WireGuardConfig& c) {
         c.Address = "";
         c.PeerAllowedIPs = "";
         c.MTU = 0;
         c.PeerPersistentKeepalive = -1;
       },
       [](const WireGuardConfig& c) {
         return c.Address == "10.8.0.2/24, fd00::2/64" && c.PeerAllowedIPs == "10.8.0.0/24, 0.0.0.0/0" &&
                c.MTU == 1380 && c.PeerPersistentKeepalive == 25;
       }},
      {[](WireGuardConfig& c) { c.Interface = "-bad"; }, [](const WireGuardConfig& c) { return c.Interface == "wg0"; }},
      {[](WireGuardConfig& c) {
         c.Interface = "wg1";
         c.MTU = 1280;
         c.DNS = "1.1.1.1";
       },
       [](const WireGuardConfig& c) { return c.Interface == "wg1" && c.MTU == 1280 && c.DNS == "1.1.1.1"; }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    WireGuardConfig c = working(false);
    cases[i].change(c);
    // No error comes back even for the "-bad" interface; that the value was refused shows only in
    // the held configuration.
    EXPECT_FALSE(client_->UpdateConfig(c));
    EXPECT_TRUE(cases[i].holds(client_->Config())) << "case " << i;
  }
  auto* db = database::GetDB();
  // The store must hold the real keys, not the mask or the empty text that later updates sent.
  EXPECT_EQ(*db->GetSetting("wireguard_private_key"), kPriv);
  EXPECT_EQ(*db->GetSetting("wireguard_peer_preshared_key"), kPsk);
  EXPECT_EQ(*db->GetSetting("wireguard_interface"), "wg1");
  EXPECT_EQ(*db->GetSetting("wireguard_mtu"), "1280");
  EXPECT_EQ(EventMessages("WIREGUARD").back(), "Настройки обновлены");
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_FALSE(client_->UpdateConfig(working(false)));  // back to wg0 for the store's later readers
}

// Stop falls between the loss and the delayed rebuild, which must then never run.
TEST_F(WireGuardTest, AStopDuringAPendingReconnectLeavesNoTunnel) {
  // The short interval brings the loss quickly in real time; the delay of 3000 ms leaves Stop room
  // to come first.
  base::testing::ScopedTimings timings([](optimization::Timings& t) {
    t.wireguardMonitorInterval = 100ms;
    t.wireguardReconnectDelay = 3000ms;
  });
  tools_.on(std::string(kWg) + " show wg0", 1, "");  // no transfer counters: the first tick sees a loss
  configureAndStart(working());
  // The reconnect waits on the timer service (the monitor ticks in real time): armed before this
  // clock or after, it falls due within the advance below.
  base::ManualTimerClock clock;
  ASSERT_TRUE(testing::WaitFor([&] { return LogHas("⚠️ WireGuard connection lost"); }));
  EXPECT_FALSE(client_->Stop());
  // Drops the "ip link add" of the first start, so the count below covers only what happens after
  // Stop.
  tools_.clear();
  clock.Advance(4000ms);  // past the reconnect delay
  timings.restore();
  EXPECT_FALSE(LogHas("Reconnecting WireGuard..."));
  EXPECT_EQ(tools_.count("ip link add"), 0);
  EXPECT_FALSE(client_->IsConnected());
}

}  // namespace
}  // namespace sonarch::vpn
