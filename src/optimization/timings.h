#pragma once
// Every delay, interval and time-out of the program, in one table derived from the platform profile.
// Code reads GetTimings(); tests inject their own table with SetTimingsForTest before starting the code
// under test. Each subsystem keeps its fields in its own block.

#include <chrono>
#include <string>
#include <string_view>

#include "optimization/profile.h"

namespace sonarch::optimization {

using Millis = std::chrono::milliseconds;

struct Timings {
  // Start-up and shutdown.
  Millis restoreDelay{2000};  // restart of a channel whose desired state is "true"
  Millis saveStatePause{0};   // between channels when desired states are saved at shutdown

  // Recording engine.
  Millis channelLoadPause{0};        // between channels while the registry loads them
  Millis scheduleStartDelay{2000};   // schedules started after loading
  Millis schedulePreArmPause{0};     // before a schedule's timers are armed
  Millis stopGrace{5000};            // SIGTERM to SIGKILL in the stop sequence
  Millis autoRestartDelay{1000};     // between one file and the next
  Millis stateCheckInterval{10000};  // state checker period
  Millis deviceTestTimeout{5000};    // one test recording of a device
  Millis deviceListTimeout{10000};   // one device-listing tool call (arecord -L, pactl)
  Millis cameraProbeTimeout{5000};   // one camera format listing (v4l2-ctl)
  Millis recoveryWriterWait{10000};  // start-up waits this for the last run's programs to close their files

  // Web server core.
  Millis httpReadTimeout{30000};
  Millis httpWriteTimeout{30000};
  Millis httpIdleTimeout{120000};
  Millis shutdownGrace{30000};  // Shutdown waits at most this for requests in progress
  Millis sessionSweepInterval{3600000};
  Millis wsStatusInterval{1000};
  Millis wsPingSweepInterval{300000};
  Millis httpLingerTimeout{1000};   // after an error reply, what the client still sends is read this long
  Millis httpAcceptRetryPause{10};  // after an accept that failed for want of descriptors
  Millis liveStopWait{2000};        // shutdown waits at most this for each killed live-stream program

  // Recording control API.
  Millis startConfirmDelay{500};  // the start endpoint waits this before confirming
  Millis stopConfirmDelay{500};   // the stop endpoint waits this before storing the desired state
  Millis ffprobeTimeout{10000};

  // Archive transfer.
  Millis smbConnectTimeout{10000};
  Millis smbRequestTimeout{30000};  // every SMB request after the connect
  Millis smbRetryInterval{30000};
  Millis smbRestartPause{1000};  // between stop and start after a configuration change

  // VPN.
  Millis vpnStartPause{0};               // before a client builds its tunnel (ARM: 500 ms)
  Millis vpnToolTimeout{10000};          // every VPN tool run except the OpenVPN launcher
  Millis vpnRestartPause{2000};          // between stop and start after a configuration change
  Millis openvpnFirstCheckDelay{10000};  // the one-shot status check after a launch
  Millis openvpnPollInterval{5000};      // the status poll
  Millis openvpnHealthInterval{30000};   // the health check
  Millis openvpnReconnectDelay{5000};    // from a loss seen by the health check to Reconnect
  Millis openvpnReconnectPause{3000};    // inside Reconnect, between clean-up and start
  Millis openvpnRestoreDelay{5000};      // the start after an unclean end of the process
  Millis wireguardMonitorInterval{15000};
  Millis wireguardReconnectDelay{5000};
  Millis wireguardReconnectPause{2000};
  Millis wireguardRestoreDelay{5000};
  Millis vpnFailoverInterval{30000};  // the VPN manager's check (every profile)
  Millis vpnSwitchPause{3000};        // between stopping the failed client and starting the other
  // FTP server.
  Millis ftpDataConnTimeout{10000};     // a transfer command waits this for its passive data connection
  Millis ftpPassiveTimeout{120000};     // a passive listener waits at most this for its client
  Millis ftpDataStallTimeout{60000};    // a data connection that moves no byte for this long fails
  Millis ftpReplyTimeout{30000};        // a control reply that cannot be written within this ends the session
  Millis ftpLoginFailPause{1000};       // before the reply to a wrong password
  Millis ftpAcceptErrorPause{100};      // after an accept error
  Millis ftpLoginTimeout{30000};        // a session not logged in within this is closed ("421 Login timeout")
  Millis ftpLoginPenaltyStep{1000};     // an address with 3 failed logins waits this much more per further one
  Millis ftpLoginPenaltyMax{30000};     // ... up to this
  Millis ftpLoginPenaltyWindow{60000};  // an address's failures are forgotten this long after its last one
  Millis ftpStopWait{5000};             // Stop waits at most this for the accept task to close the listener
  Millis ftpBusyReplyTimeout{1000};     // the "421 Too many connections" reply to a refused client

  // System administration.
  Millis dhcpReleasePause{0};     // after releasing a DHCP lease (ARM 500)
  Millis wifiRestartPause{0};     // between stopping the old supplicant and starting the new one (ARM 500)
  Millis wifiStopWait{5000};      // at most this for the old supplicant to end before the new one starts
  Millis wifiScanTimeout{30000};  // one Wi-Fi scan (ARM 15000)
  Millis autoMountPause{0};       // after each auto-mount attempt (ARM 1000)
  Millis toolKillGrace{2000};     // a timed-out tool: SIGTERM, then SIGKILL this much later

  // Sizes and counts that tests shrink (not durations; the hook sets them as plain numbers).
  long long ftpStoreReserveBytes{256LL << 20};  // STOR keeps at least this much free on the file system
  long long ftpStoreReservePercent{5};          // ... or this share of it, whichever is larger
  long long eventLogMaxEntries{20000};          // newest event-log entries kept in memory and in the file
};

// The table for a profile (ARM lengthens several values).
Timings TimingsFor(const Profile& p);
const Timings& GetTimings();
// Replaces the table; only for tests, before the code under test runs.
void SetTimingsForTest(const Timings& t);

// Test hook for black-box tests of the real binary: the environment variable SONARCH_TEST_TIMINGS,
// read once by the first GetTimings, overrides named fields in milliseconds, for example
// "smbRetryInterval=2000,stateCheckInterval=500"; the sizes and counts at the end of the table take
// plain numbers ("eventLogMaxEntries=50"). Names are the field names above (the table in
// timings.cpp lists them; add a new field there too). Unknown names and bad numbers are logged and
// ignored. Appliances never set it.
inline constexpr const char* kTestTimingsEnv = "SONARCH_TEST_TIMINGS";
// Applies such an override text to `t`; returns the problems found (empty when none).
std::string ApplyTimingsOverride(Timings& t, std::string_view overrides);

}  // namespace sonarch::optimization
