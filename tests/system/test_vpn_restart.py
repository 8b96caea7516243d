"""Both tunnels across ends of the appliance: after SIGKILL both are restored at the next start, after
SIGTERM both flags read "false" and nothing comes back; a Stop while a rebuild is pending leaves no
tunnel."""

import signal
import subprocess
import time

from harness import wait_until
from vpnpeer import OVPN_PASSWORD, OVPN_USER
from vpnutil import TIMINGS, event_messages, setting, start_appliance, wait_event, wait_status, wg_settings
from vpnutil import peers  # noqa: F401 (the fixture of both servers)


def link_exists(name):
    return subprocess.run(["ip", "link", "show", name], capture_output=True).returncode == 0


def start_both(c, private, wg, config):
    assert c.post("/api/wireguard/settings", wg_settings(private, wg.public)).status == 200
    assert c.post("/api/openvpn/settings", {"enabled": True, "config_path": str(config), "auth_user": OVPN_USER,
                                            "password": OVPN_PASSWORD}).status == 200
    wait_status(c, "wireguard", lambda s: s["connected"], what="wg0")
    wait_status(c, "openvpn", lambda s: s["connection_ip"] == "10.9.0.2", what="tun0")


def test_kill_restores_both_and_term_restores_neither(sonarch, workdir, peers):
    private, wg, config = peers
    app, c = start_appliance(sonarch)
    start_both(c, private, wg, config)
    app.stop(signal.SIGKILL)
    assert setting(app, "openvpn_was_running") == "true" and setting(app, "wireguard_was_running") == "true"

    app, c = start_appliance(sonarch, workdir=workdir)
    app.wait_for_log("Restoring OpenVPN connection...")
    app.wait_for_log("Restoring WireGuard connection...")
    wait_event(app, "OPENVPN", "Восстановление подключения после перезагрузки")
    wait_status(c, "openvpn", lambda s: s["connection_ip"] == "10.9.0.2", what="tun0 restored")
    wait_status(c, "wireguard", lambda s: s["connected"], what="wg0 restored")
    app.wait_for_log("WireGuard config loaded: enabled=true, interface=wg0, endpoint=192.168.77.1:51820")

    assert app.stop(signal.SIGTERM) == 0
    assert setting(app, "openvpn_was_running") == "false"
    assert setting(app, "wireguard_was_running") == "false"
    assert not link_exists("wg0")
    # killall only signals: the detached openvpn removes tun0 as it ends, a moment later.
    wait_until(lambda: not link_exists("tun0"), timeout=30, what="tun0 gone")

    app, c = start_appliance(sonarch, workdir=workdir)
    app.wait_for_log("OpenVPN state restored: enabled=true, wasRunning=false")
    app.wait_for_log("VPN Manager initialized: default VPN = none")
    assert "Restoring" not in app.stderr()
    assert not c.get("/api/wireguard/status").json()["connected"]
    assert not link_exists("wg0") and not link_exists("tun0")
    app.stop()


def test_stop_while_a_rebuild_is_pending_leaves_no_tunnel(sonarch, peers):
    private, wg, _ = peers
    app, c = start_appliance(sonarch, timings=TIMINGS + ",wireguardReconnectDelay=8000")
    assert c.post("/api/wireguard/settings", wg_settings(private, wg.public)).status == 200
    wait_status(c, "wireguard", lambda s: s["connection_ip"] == "10.8.0.2", what="wg0")
    wg.down()
    wait_event(app, "WIREGUARD", "Подключение потеряно")
    assert c.post("/api/wireguard/stop").json() == {"status": "stopped"}
    mark = len(app.stderr())
    app.wait_for_log("WireGuard stopped")
    time.sleep(10)  # past the reconnect delay
    assert "Reconnecting WireGuard..." not in app.stderr()[mark:]
    assert "Переподключение WireGuard" not in event_messages(app, "WIREGUARD")
    assert not link_exists("wg0")
    assert setting(app, "wireguard_was_running") == "false"
    app.stop()
