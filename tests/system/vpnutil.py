"""What the VPN suites share: the appliance with short VPN timings, the WireGuard settings for the
peer's server, and waits on the appliance's own replies and log."""

import json
import subprocess

import pytest

from harness import start_logged_in, wait_until
from vpnpeer import WG_CLIENT_ADDRESS, PEER_IP, OpenVPNServer, Peer, WireGuardServer, wg_keypair

# Every VPN delay shortened; the intervals stay long enough for a ping of 2 s and a tool run.
TIMINGS = ("vpnRestartPause=500,openvpnFirstCheckDelay=4000,openvpnPollInterval=1000,openvpnHealthInterval=1500,"
           "openvpnReconnectDelay=500,openvpnReconnectPause=500,openvpnRestoreDelay=500,"
           "wireguardMonitorInterval=1500,wireguardReconnectDelay=1000,wireguardReconnectPause=500,"
           "wireguardRestoreDelay=500,vpnFailoverInterval=2000,vpnSwitchPause=1000")


@pytest.fixture
def peers(tmp_path):
    """Both servers in one peer: the client's WireGuard key, the WireGuard server and the path of an
    OpenVPN client configuration for the appliance."""
    peer = Peer(tmp_path)
    private, public = wg_keypair()
    wg = WireGuardServer(peer, public).up()
    ovpn = OpenVPNServer(peer).start()
    config = tmp_path / "client.ovpn"
    config.write_text(ovpn.client_config())
    yield private, wg, config
    peer.close()
    subprocess.run(["killall", "openvpn"], capture_output=True)
    subprocess.run(["ip", "link", "delete", "wg0"], capture_output=True)


def start_appliance(sonarch, timings=TIMINGS, extra_env=None, workdir=None):
    env = {"SONARCH_TEST_TIMINGS": timings}
    env.update(extra_env or {})
    return start_logged_in(sonarch, env=env, workdir=workdir)


def wg_settings(private_key, peer_public_key, **changes):
    s = {
        "enabled": True,
        "interface": "wg0",
        "private_key": private_key,
        "address": WG_CLIENT_ADDRESS,
        "dns": "1.1.1.1",
        "mtu": 1420,
        "peer_public_key": peer_public_key,
        "peer_preshared_key": "",
        "peer_allowed_ips": "10.8.0.0/24, 0.0.0.0/0",
        "peer_endpoint": f"{PEER_IP}:51820",
        "peer_persistent_keepalive": 1,
    }
    s.update(changes)
    return s


def status(client, which):
    r = client.get(f"/api/{which}/status")
    assert r.status == 200, r.text
    return r.json()


def wait_status(client, which, pred, timeout=60, what=None):
    return wait_until(lambda: pred(status(client, which)), timeout=timeout, what=what or f"{which} status")


def events(app, category=None):
    """The event log file, oldest first."""
    path = app.workdir / "logs.json"
    if not path.exists():
        return []
    out = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.strip():
            e = json.loads(line)
            if category is None or e["category"] == category:
                out.append(e)
    return out


def event_messages(app, category):
    return [e["message"] for e in events(app, category)]


def wait_event(app, category, message, timeout=60, after=0):
    return wait_until(lambda: message in event_messages(app, category)[after:], timeout=timeout,
                      what=f"event {message!r}")


def setting(app, key):
    with app.db() as db:
        row = db.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
    return row[0] if row else None


def fakes_log(app):
    path = app.env["SONARCH_FAKES_LOG"]
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []
