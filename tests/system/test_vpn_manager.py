"""The VPN manager on the real binary with both real tunnels: WireGuard as the default fails over to
OpenVPN after its peer is lost, with the events in order; a stop during the switch starts nothing; a
default that names no client starts nothing; the status and settings endpoints."""

import subprocess
import time

from harness import error_envelope
from vpnpeer import OVPN_PASSWORD, OVPN_USER
from vpnutil import TIMINGS, event_messages, fakes_log, setting, start_appliance, wait_event, wait_status, wg_settings
from vpnutil import peers  # noqa: F401 (the fixture of both servers)

STATUS_KEYS = ["current_vpn", "default_vpn", "fail_count", "max_failures", "openvpn_connected",
               "openvpn_connection_ip", "openvpn_enabled", "wireguard_connected", "wireguard_connection_ip",
               "wireguard_enabled"]


def is_subsequence(want, got):
    it = iter(got)
    return all(any(w == g for g in it) for w in want)


def prepare(c, private, wg, config):
    """WireGuard running; OpenVPN enabled and idle; WireGuard the default."""
    assert c.post("/api/openvpn/settings", {"enabled": True, "config_path": str(config), "auth_user": OVPN_USER,
                                            "password": OVPN_PASSWORD}).status == 200
    wait_status(c, "openvpn", lambda s: s["connected"], what="OpenVPN once")
    assert c.post("/api/openvpn/stop").json() == {"status": "stopped"}
    assert c.post("/api/wireguard/settings", wg_settings(private, wg.public)).status == 200
    wait_status(c, "wireguard", lambda s: s["connection_ip"] == "10.8.0.2", what="wg0")
    assert c.post("/api/vpn/settings", {"default_vpn": "wireguard"}).json() == {"status": "ok"}
    assert c.post("/api/vpn/start").json() == {"status": "started"}
    st = c.get("/api/vpn/status").json()
    assert list(st) == STATUS_KEYS
    assert st["current_vpn"] == "wireguard" and st["wireguard_connected"] and st["openvpn_enabled"]
    assert st["wireguard_connection_ip"] == "10.8.0.2" and st["openvpn_connection_ip"] == ""


def test_wireguard_loss_switches_to_openvpn(sonarch, peers):
    private, wg, config = peers
    app, c = start_appliance(sonarch)
    prepare(c, private, wg, config)
    wg.down()
    wait_status(c, "vpn", lambda s: s["current_vpn"] == "openvpn", timeout=120, what="the switch")
    wait_status(c, "vpn", lambda s: s["openvpn_connection_ip"] == "10.9.0.2", timeout=60, what="tun0")
    want = [
        "Изменение настроек | VPN по умолчанию: none -> wireguard",
        "Запуск VPN по умолчанию: wireguard",
        "WireGuard запущен как VPN по умолчанию",
        "Потеряно подключение для wireguard",
        "Обнаружено 3 ошибок, переключение VPN",
        "Переключение VPN: wireguard не работает, попытка подключить альтернативу",
        "WireGuard остановлен для переключения",
        "Попытка запустить OpenVPN как альтернативу",
        "Успешно переключено на openvpn",
    ]
    got = event_messages(app, "VPN")
    assert is_subsequence(want, got), got
    st = c.get("/api/vpn/status").json()
    assert st["fail_count"] == 0 and st["max_failures"] == 3 and not st["wireguard_connected"]
    # The pending rebuild of the WireGuard client was cancelled by the switch's Stop.
    time.sleep(5)
    assert subprocess.run(["ip", "link", "show", "wg0"], capture_output=True).returncode != 0
    assert c.post("/api/vpn/stop").json() == {"status": "stopped"}
    assert setting(app, "openvpn_was_running") == "false"
    app.stop()


def test_stop_during_the_switch_starts_nothing(sonarch, peers):
    private, wg, config = peers
    app, c = start_appliance(sonarch, timings=TIMINGS + ",vpnSwitchPause=6000")
    prepare(c, private, wg, config)
    launches = len([line for line in fakes_log(app) if line.startswith("sudo openvpn")])
    wg.down()
    wait_event(app, "VPN", "WireGuard остановлен для переключения", timeout=120)
    assert c.post("/api/vpn/stop").json() == {"status": "stopped"}
    app.wait_for_log("VPN Manager: switch from wireguard cancelled", timeout=30)
    time.sleep(2)
    assert len([line for line in fakes_log(app) if line.startswith("sudo openvpn")]) == launches
    assert subprocess.run(["ip", "link", "show", "tun0"], capture_output=True).returncode != 0
    assert setting(app, "openvpn_was_running") == "false"
    st = c.get("/api/vpn/status").json()
    assert st["current_vpn"] == "none" and not st["openvpn_connected"]
    app.stop()


def test_a_default_that_names_no_client(sonarch):
    app, c = start_appliance(sonarch)
    assert c.get("/api/vpn/settings").json() == {"default_vpn": "none"}
    assert c.post("/api/vpn/settings", {"default_vpn": "bogus"}).json() == {"status": "ok"}
    assert c.post("/api/vpn/settings", {"default_vpn": 5}).json() == {"status": "ok"}  # not a text: ignored
    assert c.get("/api/vpn/settings").json() == {"default_vpn": "bogus"}
    assert c.post("/api/vpn/start").json() == {"status": "started"}
    wait_event(app, "VPN", "VPN по умолчанию не настроен")
    st = c.get("/api/vpn/status").json()
    assert list(st) == STATUS_KEYS
    assert st == {"current_vpn": "none", "default_vpn": "bogus", "fail_count": 0, "max_failures": 3,
                  "openvpn_connected": False, "openvpn_connection_ip": "", "openvpn_enabled": False,
                  "wireguard_connected": False, "wireguard_connection_ip": "", "wireguard_enabled": False}
    assert not [line for line in fakes_log(app) if "openvpn --config" in line or "type wireguard" in line]
    for body in ["[]", "null", '"none"', "5"]:
        r = c.post("/api/vpn/settings", body)
        assert r.status == 400 and r.json() == error_envelope("Invalid request body"), body
    assert c.get("/api/vpn/settings").json() == {"default_vpn": "bogus"}
    for path in ["/api/vpn/start", "/api/vpn/stop"]:
        assert c.get(path).status == 405
    assert c.post("/api/vpn/status").status == 405
    assert c.post("/api/vpn/stop").json() == {"status": "stopped"}
    app.stop()
