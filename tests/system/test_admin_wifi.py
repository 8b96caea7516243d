"""Wi-Fi endpoints on the real binary (ns/test_admin_wifi.sh). There is no radio: scans and the status
read fixtures in wireless-tools' format; joins run the real wpa_supplicant on a veth "wlan0" whose peer
serves DHCP, so the real dhclient gets a lease."""

import os
import pathlib
import stat

import pytest

from adminutil import DhcpPeer, clear_fakes_log, fakes_log, ip, links, outcomes  # noqa: F401
from harness import error_envelope, start_logged_in, wait_until

CONF = pathlib.Path("/tmp/wpa_supplicant.conf")

SCAN = """wlan0     Scan completed :
          Cell 01 - Address: 00:11:22:33:44:55
                    Channel:6
                    Frequency:2.437 GHz (Channel 6)
                    Quality=70/70  Signal level=-30 dBm
                    Encryption key:on
                    ESSID:"Home"
                    IE: IEEE 802.11i/WPA2 Version 1
          Cell 02 - Address: 00:11:22:33:44:56
                    ESSID:"\\xD0\\x9A\\xD0\\xB0\\xD1\\x84\\xD0\\xB5"
                    Quality=35/70  Signal level=-75 dBm
                    Encryption key:off
          Cell 03 - Address: 00:11:22:33:44:57
                    ESSID:""
                    Quality=60/70
          Cell 04 - Address: 00:11:22:33:44:58
                    ESSID:"<b>"'"
                    Quality=50/100  Signal level=-60 dBm
"""


@pytest.fixture
def api(sonarch, outcomes):
    app, client = start_logged_in(sonarch, env=dict(outcomes.env(),
                                                    SONARCH_TEST_TIMINGS="httpWriteTimeout=1000,wifiScanTimeout=1500"))
    yield app, client
    app.stop()


def processes(word):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                cmd = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
            except OSError:
                continue
            if word in cmd:
                found.append(cmd)
    return found


@pytest.mark.parametrize("fixture, expected", [
    (SCAN, [{"ssid": "Home", "strength": 100, "security": "WPA2"},
            {"ssid": "Кафе", "strength": 50, "security": "open"},
            {"ssid": "<b>\"'", "strength": 50, "security": "unknown"}]),
    ("wlan0     No scan results\n", []),
])
def test_scan_fixtures(api, outcomes, fixture, expected):
    app, c = api
    outcomes("iwlist-scan", fixture)
    r = c.get("/api/network/wifi/scan?interface=wlan0")
    assert (r.status, r.json()) == (200, expected)
    if expected:
        assert list(r.json()[0]) == ["ssid", "strength", "security"]
        assert b"\\u003cb\\u003e" in r.body
    log = fakes_log(app)
    assert log.index("sudo ip link set wlan0 up") < log.index("sudo iwlist wlan0 scan")


def test_scan_past_its_limit_leaves_no_scanner(api, outcomes):
    app, c = api
    outcomes("iwlist-hang", "")
    r = c.get("/api/network/wifi/scan?interface=wlan0", timeout=60)
    assert (r.status, r.json()) == (500, error_envelope("timed out after 1.5s"))
    assert processes("iwlist") == []
    app.wait_for_log(r"Error scanning WiFi: timed out after 1.5s")
    assert c.get("/api/network/wifi/scan").json() == error_envelope("Interface required")
    assert c.get("/api/network/wifi/scan?interface=-x").json() == error_envelope("invalid interface name")


def test_status_from_the_status_tool(api, outcomes):
    app, c = api
    outcomes("iwconfig", 'wlan0     IEEE 802.11  ESSID:"Net"  \n          Mode:Managed\n')
    r = c.get("/api/network/wifi/status?interface=wlan0")
    assert r.body == b'{"connected":true,"ssid":"Net"}\n'  # map-built: keys in order
    outcomes("iwconfig", "wlan0     IEEE 802.11  ESSID:off/any  \n")
    assert c.get("/api/network/wifi/status?interface=wlan0").json() == {"connected": False, "ssid": ""}
    (outcomes.dir / "iwconfig").unlink()
    assert c.get("/api/network/wifi/status?interface=lo").json() == {"connected": False, "ssid": ""}  # real tool
    assert c.get("/api/network/wifi/status").json() == error_envelope("Interface required")


def test_join_with_the_real_supplicant_then_leave(api, tmp_path):
    app, c = api
    target = tmp_path / "planted-target"
    target.write_text("untouched\n")
    CONF.unlink(missing_ok=True)
    CONF.symlink_to(target)
    peer = DhcpPeer(tmp_path, "wlan0")
    try:
        clear_fakes_log(app)
        r = c.post("/api/network/wifi/connect", {"interface": "wlan0", "ssid": "Дом <b>'", "password": "secret-pass-1",
                                                 "country": "RU"}, timeout=180)
        assert (r.status, r.json()) == (200, {"status": "connected"}), r.text
        assert target.read_text() == "untouched\n"
        st = os.lstat(CONF)
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
        assert CONF.read_bytes() == ("ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n    ssid=\"Дом <b>'\"\n"
                                     "    psk=\"secret-pass-1\"\n    key_mgmt=WPA-PSK\n}").encode()
        assert processes("wpa_supplicant -B -i wlan0")
        assert [line for line in fakes_log(app) if line.startswith(("sudo", "iw "))] == [
            "sudo iw reg set RU", "iw reg set RU",
            "sudo killall wpa_supplicant",
            "sudo wpa_supplicant -B -i wlan0 -c /tmp/wpa_supplicant.conf",
            "sudo dhclient -r wlan0",
            "sudo dhclient wlan0",
            "sudo ip link set wlan0 up",
        ]
        assert any(line.split()[1].startswith("192.168.77.") for line in ip("-4", "addr", "show", "wlan0").splitlines()
                   if "inet " in line)
        assert "secret-pass-1" not in app.stderr()

        # An open network, through GET with a body: the open form of the file.
        r = c.request("GET", "/api/network/wifi/connect", {"interface": "wlan0", "ssid": "Open"}, timeout=180)
        assert (r.status, r.json()) == (200, {"status": "connected"})
        assert CONF.read_text().endswith('    ssid="Open"\n    key_mgmt=NONE\n}')

        r = c.post("/api/network/wifi/disconnect", {"interface": "wlan0"})
        assert (r.status, r.json()) == (200, {"status": "disconnected"})
        wait_until(lambda: not processes("wpa_supplicant -B"), what="every supplicant stopped")
        assert "state DOWN" in ip("link", "show", "wlan0")
        assert "inet " not in ip("-4", "addr", "show", "wlan0")
    finally:
        peer.stop()


def test_a_passphrase_the_supplicant_refuses_stays_out_of_log_and_reply(api, tmp_path, links):
    app, c = api
    links.veth("wlan0", "vethw0p")
    # An old world-readable file is replaced, never rewritten in place.
    CONF.unlink(missing_ok=True)
    CONF.write_text("old")
    CONF.chmod(0o644)
    r = c.post("/api/network/wifi/connect", {"interface": "wlan0", "ssid": "Net", "password": "abcde"}, timeout=180)
    assert (r.status, r.json()) == (500, error_envelope("exit status 255"))
    assert stat.S_IMODE(os.stat(CONF).st_mode) == 0o600
    assert "abcde" not in app.stderr()


@pytest.mark.parametrize("body, message", [
    ({"ssid": 'a"b', "password": "x" * 8}, "invalid ssid: no double quote or control character allowed"),
    ({"ssid": "a\nb"}, "invalid ssid: no double quote or control character allowed"),
    ({"ssid": "Net", "password": 'pass"word'}, "invalid password: no double quote or control character allowed"),
    ({"ssid": "Net", "password": "pass\n}\nnetwork={"}, "invalid password: no double quote or control character allowed"),
    ({"ssid": "Net", "country": "RUS"}, "invalid country code"),
    ({"ssid": "Net", "interface": "wlan0;x"}, "invalid interface name"),
    ({"ssid": 1}, "Invalid request body"),
])
def test_refused_join_values_write_and_run_nothing(api, body, message):
    app, c = api
    CONF.unlink(missing_ok=True)
    clear_fakes_log(app)
    r = c.post("/api/network/wifi/connect", dict({"interface": "wlan0"}, **body))
    assert (r.status, r.json()) == (400, error_envelope(message))
    assert not CONF.exists()
    assert fakes_log(app) == []


def test_join_without_a_body(api):
    app, c = api
    assert c.get("/api/network/wifi/connect").json() == error_envelope("Invalid request body")
