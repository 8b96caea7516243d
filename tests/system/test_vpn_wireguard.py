"""The WireGuard client on the real binary against a wireguard-go server in a peer namespace: the
tunnel with its address, routes and peer file, a rebuild after the peer is lost, the refusals of the
settings endpoint, keys kept out of every log, and an interface name that belongs to the system."""

import os
import stat
import subprocess

import pytest

from harness import error_envelope, wait_until
from vpnpeer import Peer, WireGuardServer, WG_SERVER_IP, wg_keypair
from vpnutil import event_messages, setting, start_appliance, status, wait_event, wait_status, wg_settings

CONF = "/etc/wireguard/wg0.conf"


@pytest.fixture
def peer(tmp_path):
    p = Peer(tmp_path)
    yield p
    p.close()
    subprocess.run(["ip", "link", "delete", "wg0"], capture_output=True)


@pytest.fixture
def wgpeer(peer):
    private, public = wg_keypair()
    server = WireGuardServer(peer, public).up()
    return private, server


def ping(address):
    return subprocess.run(["ping", "-c", "1", "-W", "2", address], capture_output=True).returncode == 0


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True).stdout


def configure(client, settings):
    r = client.post("/api/wireguard/settings", settings)
    assert r.status == 200, r.text
    assert r.json() == {"status": "ok"}


def test_tunnel_address_routes_file_and_stop(sonarch, wgpeer):
    private, server = wgpeer
    app, c = start_appliance(sonarch)
    configure(c, wg_settings(private, server.public, enabled=False))
    r = c.post("/api/wireguard/start")
    assert r.status == 200 and r.json() == {"connected": False, "status": "started"}  # disabled: nothing built
    assert "wg0" not in ip("-br", "link")

    configure(c, wg_settings(private, server.public))  # switching it on starts it in the background
    wait_status(c, "wireguard", lambda s: s["connected"], what="wg0 up")
    r = c.post("/api/wireguard/start")
    assert r.json() == {"connected": True, "status": "started"}
    assert "inet 10.8.0.2/24" in ip("-4", "addr", "show", "wg0")
    routes = ip("route", "show", "dev", "wg0")
    assert "10.8.0.0/24" in routes
    assert "default" not in ip("route") and "0.0.0.0" not in routes
    assert wait_until(lambda: ping(WG_SERVER_IP), timeout=30, what="a ping through the tunnel")
    wait_status(c, "wireguard", lambda s: s["connection_ip"] == "10.8.0.2", what="the monitor's address")
    assert status(c, "wireguard") == {"connected": True, "connection_ip": "10.8.0.2", "enabled": True,
                  "endpoint": "192.168.77.1:51820", "interface": "wg0"}

    with open(CONF) as f:
        assert f.read() == (f"[Interface]\nPrivateKey = {private}\n\n[Peer]\nPublicKey = {server.public}\n"
                            "AllowedIPs = 10.8.0.0/24, 0.0.0.0/0\nEndpoint = 192.168.77.1:51820\n"
                            "PersistentKeepalive = 1\n")
    assert stat.S_IMODE(os.stat(CONF).st_mode) == 0o600
    assert setting(app, "wireguard_was_running") == "true"

    assert c.post("/api/wireguard/stop").json() == {"status": "stopped"}
    assert "wg0" not in ip("-br", "link")
    assert setting(app, "wireguard_was_running") == "false"
    assert event_messages(app, "WIREGUARD")[-2:] == ["Остановка WireGuard", "WireGuard остановлен"]
    app.stop()


def test_rebuild_after_the_peer_is_lost(sonarch, wgpeer):
    private, server = wgpeer
    app, c = start_appliance(sonarch)
    configure(c, wg_settings(private, server.public))
    wait_status(c, "wireguard", lambda s: s["connection_ip"] == "10.8.0.2", what="the tunnel")
    server.down()
    wait_event(app, "WIREGUARD", "Подключение потеряно")
    app.wait_for_log("Connectivity test FAILED: no ping responses")
    wait_event(app, "WIREGUARD", "Переподключение WireGuard")
    wait_event(app, "WIREGUARD", "Переподключение выполнено")
    # A rebuilt tunnel counts as working until a refresh says otherwise; with the server back the
    # refreshes agree and the rebuilding stops.
    server.up()
    assert wait_until(lambda: ping(WG_SERVER_IP), timeout=90, what="a ping through the rebuilt tunnel")
    rebuilds = event_messages(app, "WIREGUARD").count("Переподключение выполнено")
    wait_status(c, "wireguard", lambda s: s["connection_ip"] == "10.8.0.2", what="the address")
    app.wait_for_log("Connectivity test OK: ping to 10.8.0.1 successful", start=len(app.stderr()))
    assert event_messages(app, "WIREGUARD").count("Переподключение выполнено") <= rebuilds + 1
    app.stop()
    assert "wg0" not in ip("-br", "link")


def test_settings_refusals_store_nothing(sonarch, wgpeer):
    private, server = wgpeer
    app, c = start_appliance(sonarch)
    good = wg_settings(private, server.public, enabled=False)
    configure(c, good)
    before = c.get("/api/wireguard/settings").json()
    assert before["private_key"] == "********" and before["peer_preshared_key"] == ""
    assert private not in c.get("/api/wireguard/settings").text

    for key, value in [
        ("interface", "-wg0"), ("interface", "wg0/../../x"), ("interface", "a" * 16),
        ("private_key", "not-a-key"), ("private_key", private + "\nPostUp = touch /tmp/pwned"),
        ("address", "10.8.0.2"), ("address", "10.8.0.2/24,,"), ("mtu", 100), ("mtu", 9001),
        ("peer_public_key", "x" * 44), ("peer_preshared_key", "short"),
        ("peer_allowed_ips", "10.8.0.0/24\n[Peer]"), ("peer_endpoint", "192.168.77.1"),
        ("peer_endpoint", "host:99999"), ("peer_persistent_keepalive", 70000),
        ("interface", "."), ("interface", ".."),
        ("address", "10.8.0.2/32\t"), ("dns", "1.1.1.1\nPostUp = touch /tmp/pwned"), ("dns", "1.1.1.1\x1b[2J"),
        ("peer_allowed_ips", "10.8.0.0/24\t"), ("peer_endpoint", "192.168.77.1:51820\r"),
    ]:
        r = c.post("/api/wireguard/settings", dict(good, enabled=True, **{key: value}))
        assert r.status == 400, (key, value, r.text)
        assert r.json() == error_envelope("Invalid " + key), (key, value)
    for body in ['{"mtu": "1420"}', '{"enabled": "true"}', '[1]', 'nope', '{"interface": 5}']:
        r = c.post("/api/wireguard/settings", body)
        assert r.status == 400 and r.json() == error_envelope("Invalid request body"), body
    assert c.get("/api/wireguard/settings").json() == before
    assert setting(app, "wireguard_enabled") == "false"
    assert not os.path.exists("/tmp/pwned")

    # "********" and empty keys keep the stored ones; numbers of 0 keep theirs.
    configure(c, dict(good, private_key="********", peer_public_key="", mtu=0, interface=""))
    assert setting(app, "wireguard_private_key") == private
    assert setting(app, "wireguard_peer_public_key") == server.public
    assert c.get("/api/wireguard/settings").json() == before

    for path in ["/api/wireguard/start", "/api/wireguard/stop", "/api/wireguard/status"]:
        r = c.request("PUT" if path.endswith("status") else "GET", path)
        assert r.status == 405 and r.text == "Method not allowed\n", path
    app.stop()


def test_no_key_reaches_a_log(sonarch, wgpeer):
    private, server = wgpeer
    psk = subprocess.run(["wg", "genpsk"], capture_output=True, text=True).stdout.strip()
    server.peer.run("wg", "set", "wgsrv", "peer", server.client_public, "preshared-key", "/dev/stdin", input=psk + "\n")
    app, c = start_appliance(sonarch, extra_env={"WG_HIDE_KEYS": "never"})
    configure(c, wg_settings(private, server.public, peer_preshared_key=psk))
    wait_status(c, "wireguard", lambda s: s["connection_ip"] == "10.8.0.2", what="the tunnel")
    assert ping(WG_SERVER_IP)
    app.wait_for_log("WireGuard state:")
    c.post("/api/wireguard/stop")
    app.stop()
    logs = (app.workdir / "logs.json").read_text()
    for secret in (private, psk):
        assert secret not in app.stderr()
        assert secret not in logs
    assert "private key: (hidden)" in app.stderr()  # wg ran without WG_HIDE_KEYS=never


def test_an_interface_of_the_system_is_never_deleted(sonarch, wgpeer):
    private, server = wgpeer
    app, c = start_appliance(sonarch)
    configure(c, wg_settings(private, server.public, enabled=False, interface="veth0"))
    configure(c, wg_settings(private, server.public, interface="veth0"))
    wait_event(app, "WIREGUARD", "Запуск WireGuard | Интерфейс: veth0")
    app.wait_for_log("Failed to start WireGuard: failed to create interface: exit status 1")
    r = c.post("/api/wireguard/start")
    assert r.status == 500 and r.json() == error_envelope("failed to create interface: exit status 1")
    c.post("/api/wireguard/stop")
    assert "inet 192.168.77.2/24" in ip("-4", "addr", "show", "veth0")
    assert ping("192.168.77.1")
    assert not any(line.startswith("ip link delete veth0") or line.startswith("ip route del") and "veth0" in line
                   for line in open(app.env["SONARCH_FAKES_LOG"]).read().splitlines())
    app.stop()
