/*
 * Builds the one table of delays and limits that the process reads, on first use. The defaults in
 * the struct come first, then the ARM values from TimingsFor, then any overrides from the
 * environment, so a later stage wins over an earlier one. GetTimings and SetTimingsForTest both go
 * through initTimings, which does this work once and keeps the result in g_timings. The name
 * tables above the static_assert connect the override text to the struct fields.
 */
#include "optimization/timings.h"

#include <charconv>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace sonarch::optimization {

namespace {

// Every field by name, for the SONARCH_TEST_TIMINGS hook.
const std::pair<std::string_view, Millis Timings::*> kFields[] = {
    {"restoreDelay", &Timings::restoreDelay},
    {"saveStatePause", &Timings::saveStatePause},
    {"channelLoadPause", &Timings::channelLoadPause},
    {"scheduleStartDelay", &Timings::scheduleStartDelay},
    {"schedulePreArmPause", &Timings::schedulePreArmPause},
    {"stopGrace", &Timings::stopGrace},
    {"autoRestartDelay", &Timings::autoRestartDelay},
    {"stateCheckInterval", &Timings::stateCheckInterval},
    {"deviceTestTimeout", &Timings::deviceTestTimeout},
    {"deviceListTimeout", &Timings::deviceListTimeout},
    {"cameraProbeTimeout", &Timings::cameraProbeTimeout},
    {"recoveryWriterWait", &Timings::recoveryWriterWait},
    {"httpReadTimeout", &Timings::httpReadTimeout},
    {"httpWriteTimeout", &Timings::httpWriteTimeout},
    {"httpIdleTimeout", &Timings::httpIdleTimeout},
    {"shutdownGrace", &Timings::shutdownGrace},
    {"sessionSweepInterval", &Timings::sessionSweepInterval},
    {"wsStatusInterval", &Timings::wsStatusInterval},
    {"wsPingSweepInterval", &Timings::wsPingSweepInterval},
    {"httpLingerTimeout", &Timings::httpLingerTimeout},
    {"httpAcceptRetryPause", &Timings::httpAcceptRetryPause},
    {"liveStopWait", &Timings::liveStopWait},
    {"startConfirmDelay", &Timings::startConfirmDelay},
    {"stopConfirmDelay", &Timings::stopConfirmDelay},
    {"ffprobeTimeout", &Timings::ffprobeTimeout},
    {"smbConnectTimeout", &Timings::smbConnectTimeout},
    {"smbRequestTimeout", &Timings::smbRequestTimeout},
    {"smbRetryInterval", &Timings::smbRetryInterval},
    {"smbRestartPause", &Timings::smbRestartPause},
    {"vpnStartPause", &Timings::vpnStartPause},
    {"vpnToolTimeout", &Timings::vpnToolTimeout},
    {"vpnRestartPause", &Timings::vpnRestartPause},
    {"openvpnFirstCheckDelay", &Timings::openvpnFirstCheckDelay},
    {"openvpnPollInterval", &Timings::openvpnPollInterval},
    {"openvpnHealthInterval", &Timings::openvpnHealthInterval},
    {"openvpnReconnectDelay", &Timings::openvpnReconnectDelay},
    {"openvpnReconnectPause", &Timings::openvpnReconnectPause},
    {"openvpnRestoreDelay", &Timings::openvpnRestoreDelay},
    {"wireguardMonitorInterval", &Timings::wireguardMonitorInterval},
    {"wireguardReconnectDelay", &Timings::wireguardReconnectDelay},
    {"wireguardReconnectPause", &Timings::wireguardReconnectPause},
    {"wireguardRestoreDelay", &Timings::wireguardRestoreDelay},
    {"vpnFailoverInterval", &Timings::vpnFailoverInterval},
    {"vpnSwitchPause", &Timings::vpnSwitchPause},
    {"ftpDataConnTimeout", &Timings::ftpDataConnTimeout},
    {"ftpPassiveTimeout", &Timings::ftpPassiveTimeout},
    {"ftpDataStallTimeout", &Timings::ftpDataStallTimeout},
    {"ftpReplyTimeout", &Timings::ftpReplyTimeout},
    {"ftpLoginFailPause", &Timings::ftpLoginFailPause},
    {"ftpAcceptErrorPause", &Timings::ftpAcceptErrorPause},
    {"ftpLoginTimeout", &Timings::ftpLoginTimeout},
    {"ftpLoginPenaltyStep", &Timings::ftpLoginPenaltyStep},
    {"ftpLoginPenaltyMax", &Timings::ftpLoginPenaltyMax},
    {"ftpLoginPenaltyWindow", &Timings::ftpLoginPenaltyWindow},
    {"ftpStopWait", &Timings::ftpStopWait},
    {"ftpBusyReplyTimeout", &Timings::ftpBusyReplyTimeout},
    {"dhcpReleasePause", &Timings::dhcpReleasePause},
    {"wifiRestartPause", &Timings::wifiRestartPause},
    {"wifiStopWait", &Timings::wifiStopWait},
    {"wifiScanTimeout", &Timings::wifiScanTimeout},
    {"autoMountPause", &Timings::autoMountPause},
    {"toolKillGrace", &Timings::toolKillGrace},
};

// The sizes and counts, by name.
const std::pair<std::string_view, long long Timings::*> kCounts[] = {
    {"ftpStoreReserveBytes", &Timings::ftpStoreReserveBytes},
    {"ftpStoreReservePercent", &Timings::ftpStoreReservePercent},
    {"eventLogMaxEntries", &Timings::eventLogMaxEntries},
};

// A field without a name here would be out of reach of the hook.
static_assert(sizeof(Timings) == std::size(kFields) * sizeof(Millis) + std::size(kCounts) * sizeof(long long),
              "name every Timings field in kFields or kCounts");

std::once_flag g_once;
// Null until initTimings has run, so it is read only after a call to that function. As the object
// is never freed, references from GetTimings stay valid during static destruction too.
Timings* g_timings = nullptr;  // never destroyed

// Threads that arrive during the first call wait in call_once, so none sees the table before its
// overrides are applied. Later changes to the environment variable have no effect.
void initTimings() {
  std::call_once(g_once, [] {
    g_timings = new Timings(TimingsFor(GetProfile()));
    if (const char* overrides = std::getenv(kTestTimingsEnv); overrides && *overrides) {
      // Works on the table directly; a call to GetTimings from inside this lambda would enter
      // call_once again on the same flag and deadlock.
      const std::string problems = ApplyTimingsOverride(*g_timings, overrides);
      if (!problems.empty()) base::Logf("{}: ignored {}", kTestTimingsEnv, problems);
    }
  });
}

}  // namespace

// Fields not assigned here keep their struct defaults, for example stopGrace at 5000 on every
// platform. IsARM is also set for arm64, so 64-bit ARM builds get these values too.
Timings TimingsFor(const Profile& p) {
  Timings t;
  if (p.IsARM) {
    t.restoreDelay = Millis(3000);
    t.saveStatePause = Millis(50);
    t.channelLoadPause = Millis(100);
    t.scheduleStartDelay = Millis(3000);
    t.schedulePreArmPause = Millis(500);
    // VPN.
    t.vpnStartPause = Millis(500);
    t.vpnRestartPause = Millis(3000);
    t.openvpnFirstCheckDelay = Millis(15000);
    t.openvpnPollInterval = Millis(10000);
    t.openvpnHealthInterval = Millis(45000);
    t.openvpnReconnectDelay = Millis(8000);
    t.openvpnReconnectPause = Millis(5000);
    t.openvpnRestoreDelay = Millis(8000);
    t.wireguardMonitorInterval = Millis(20000);
    t.wireguardRestoreDelay = Millis(7000);
  }
  if (p.IsARM) {
    t.dhcpReleasePause = Millis(500);
    t.wifiRestartPause = Millis(500);
    // The one value that ARM shortens, from 30000 to 15000; the other assignments here raise their
    // defaults.
    t.wifiScanTimeout = Millis(15000);
    t.autoMountPause = Millis(1000);
  }
  return t;
}

// Handles the items one by one from left to right. A bad item is reported and skipped without
// undoing earlier ones, and if a name occurs twice the last valid value stays. With
// "smbRetryInterval=2000,nosuch=1" the first item is applied and the result is the text "nosuch=1"
// in its quotes.
std::string ApplyTimingsOverride(Timings& t, std::string_view overrides) {
  std::string problems;
  // Appends the item in quotes, with ", " between entries, so the returned text stays empty
  // exactly when nothing was rejected.
  const auto problem = [&](std::string_view item) {
    if (!problems.empty()) problems += ", ";
    problems += '"';
    problems += item;
    problems += '"';
  };
  while (!overrides.empty()) {
    const size_t comma = overrides.find(',');
    // Without a comma, find gives npos and substr takes the whole rest; the next line then empties
    // the view, which ends the loop.
    const std::string_view item = base::Trim(overrides.substr(0, comma), " ");
    overrides = comma == std::string_view::npos ? std::string_view() : overrides.substr(comma + 1);
    // Double or trailing commas are allowed and are not reported.
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      problem(item);
      continue;
    }
    const std::string_view name = base::Trim(item.substr(0, eq), " ");
    const std::string_view num = base::Trim(item.substr(eq + 1), " ");
    long long ms = 0;
    // from_chars takes no leading blank or plus sign, which is why the number is trimmed first. It
    // reports an empty text or an overflow through ec, but accepts "12x" as 12 and leaves end at
    // the "x".
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), ms);
    // At most one of the two pointers gets set, since no name stands in both tables; if both stay
    // null the name is unknown.
    Millis Timings::*field = nullptr;
    long long Timings::*count = nullptr;
    for (const auto& [n, f] : kFields) {
      if (n == name) field = f;
    }
    for (const auto& [n, f] : kCounts) {
      if (n == name) count = f;
    }
    // All checks come before the assignment, so a rejected item never changes the table. The
    // comparison of end catches trailing characters as in "12x"; zero is accepted, negative
    // numbers are not.
    if ((field == nullptr && count == nullptr) || ec != std::errc() || end != num.data() + num.size() || ms < 0) {
      problem(item);
      continue;
    }
    if (field != nullptr) {
      t.*field = Millis(ms);
    } else {
      t.*count = ms;
    }
  }
  return problems;
}

// Returns a reference to the shared table, not a copy, so a caller that keeps it also sees values
// set later by SetTimingsForTest.
const Timings& GetTimings() {
  initTimings();
  return *g_timings;
}

void SetTimingsForTest(const Timings& t) {
  // Must come before the assignment: it creates the object that is written to, and it uses up the
  // one-time set-up, so a later GetTimings cannot build the table anew over the injected values.
  initTimings();
  *g_timings = t;
}

}  // namespace sonarch::optimization
