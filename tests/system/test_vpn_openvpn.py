"""The OpenVPN client on the real binary against an OpenVPN server in a peer namespace: a launch that
connects with the operator's password, its private files, hooks of the configuration that never run, a stop that leaves nothing behind, a wrong
password, a reconnect once the server is back, refused configuration paths, a planted link, and the
settings endpoint."""

import glob
import os
import re
import stat
import subprocess

import pytest

from harness import error_envelope, wait_until
from vpnpeer import OVPN_PASSWORD, OVPN_USER, OpenVPNServer, Peer
from vpnutil import event_messages, fakes_log, setting, start_appliance, status, wait_event, wait_status


@pytest.fixture
def server(tmp_path):
    peer = Peer(tmp_path)
    srv = OpenVPNServer(peer).start()
    yield srv
    peer.close()
    subprocess.run(["killall", "openvpn"], capture_output=True)


@pytest.fixture
def config_dir(tmp_path, server):
    d = tmp_path / "etc openvpn"  # a blank in the path: the credentials line must quote it
    d.mkdir()
    (d / "client.ovpn").write_text(server.client_config())
    return d


def ping(address):
    return subprocess.run(["ping", "-c", "1", "-W", "2", address], capture_output=True).returncode == 0


def tun0_exists():
    return subprocess.run(["ip", "link", "show", "tun0"], capture_output=True).returncode == 0


def configure(client, **body):
    r = client.post("/api/openvpn/settings", body)
    assert r.status == 200 and r.json() == {"status": "ok"}, r.text


def temp_configs():
    return glob.glob("/tmp/openvpn_temp_*.conf")


def test_connects_with_private_files_and_stops_clean(sonarch, config_dir):
    app, c = start_appliance(sonarch)
    configure(c, enabled=False, config_path=str(config_dir / "client.ovpn"), auth_user=OVPN_USER,
              password=OVPN_PASSWORD)
    configure(c, enabled=True)  # kept path, user and password; the switch-on starts it in the background
    r = c.post("/api/openvpn/start")  # not connected yet: launched (again), and it connects later
    assert r.status == 200 and r.json() == {"connected": False, "status": "started"}
    wait_status(c, "openvpn", lambda s: s["connection_ip"] == "10.9.0.2", what="tun0 at 10.9.0.2")
    r = c.post("/api/openvpn/start")
    assert r.json() == {"connected": True, "status": "started"}  # already connected: nothing launched
    assert wait_until(lambda: ping("10.9.0.1"), timeout=30, what="a ping through tun0")

    # The credentials live in the appliance's own private directory, never beside the configuration.
    auth = app.workdir / "data" / "openvpn"
    assert not (config_dir / "auth").exists()
    st = os.stat(auth)
    assert stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == os.geteuid()
    assert stat.S_IMODE(os.stat(auth / "auth.txt").st_mode) == 0o600
    assert (auth / "auth.txt").read_text() == f"{OVPN_USER}\n{OVPN_PASSWORD}\n"
    [temp] = temp_configs()
    assert stat.S_IMODE(os.stat(temp).st_mode) == 0o600
    body = open(temp).read()
    assert f'\nauth-user-pass {auth}/auth.txt\n' in body
    assert body.endswith("\n\n; Дополнительные опции\ndaemon\nlog /tmp/openvpn.log\nverb 3\nauth-nocache")
    launches = [line for line in fakes_log(app) if line.startswith("sudo openvpn")]
    assert launches[-1] == f"sudo openvpn --config {temp} --script-security 1" and len(launches) <= 2, launches
    assert all(re.fullmatch(r"sudo openvpn --config /tmp/openvpn_temp_\d+\.conf --script-security 1", line)
               for line in launches)
    assert setting(app, "openvpn_was_running") == "true"
    assert status(c, "openvpn") == {"auth_user": OVPN_USER, "config_path": str(config_dir / "client.ovpn"),
                                    "connected": True, "connection_ip": "10.9.0.2", "enabled": True}

    assert c.post("/api/openvpn/stop").json() == {"status": "stopped"}
    wait_until(lambda: not tun0_exists(), timeout=30, what="tun0 gone")
    assert temp_configs() == []
    assert (auth / "auth.txt").exists()  # openvpn rereads it when it restarts itself
    assert setting(app, "openvpn_was_running") == "false"
    assert "sudo killall openvpn" in fakes_log(app)
    assert OVPN_PASSWORD not in app.stderr()
    assert OVPN_PASSWORD not in (app.workdir / "logs.json").read_text()
    app.stop()


def test_wrong_password_warns(sonarch, config_dir):
    app, c = start_appliance(sonarch)
    configure(c, enabled=True, config_path=str(config_dir / "client.ovpn"), auth_user=OVPN_USER,
              password="wrong password")
    wait_event(app, "OPENVPN", "Подключение не установлено, проверьте логи")
    wait_until(lambda: "AUTH_FAILED" in open("/tmp/openvpn.log", errors="replace").read(), timeout=60, what="AUTH_FAILED")
    assert not status(c, "openvpn")["connected"]
    assert not tun0_exists()
    c.post("/api/openvpn/stop")
    app.stop()


def test_reconnects_once_the_server_is_back(sonarch, config_dir, server):
    # The status poll is slowed down so that the health check is the one that sees the loss.
    timings = ("openvpnFirstCheckDelay=60000,openvpnPollInterval=600000,openvpnHealthInterval=2000,"
               "openvpnReconnectDelay=500,openvpnReconnectPause=500")
    app, c = start_appliance(sonarch, timings=timings)
    configure(c, enabled=True, config_path=str(config_dir / "client.ovpn"), auth_user=OVPN_USER,
              password=OVPN_PASSWORD)
    wait_status(c, "openvpn", lambda s: s["connected"], what="the tunnel")
    server.stop()
    wait_event(app, "OPENVPN", "Потеряно подключение, попытка переподключения", timeout=60)
    server.start()
    wait_event(app, "OPENVPN", "Переподключение выполнено")
    wait_status(c, "openvpn", lambda s: s["connection_ip"] == "10.9.0.2", timeout=90, what="the tunnel again")
    assert wait_until(lambda: ping("10.9.0.1"), timeout=30, what="a ping through the new tunnel")
    c.post("/api/openvpn/stop")
    app.stop()


def test_hooks_of_an_uploaded_configuration_never_run(sonarch, tmp_path, config_dir):
    # An operator's file that asks openvpn to run programs as root: every hook is left out, the
    # command line has the last word on script security, and the tunnel still comes up.
    marker = tmp_path / "ran-as-root"
    evil = tmp_path / "evil.sh"
    evil.write_text(f"#!/bin/sh\nid -u > {marker}\n")
    evil.chmod(0o755)
    hooks = f'script-security 2\nup "/bin/sh {evil}"\nroute-up "/bin/sh {evil}"\nsetenv opt down {evil}\n'
    (config_dir / "evil.ovpn").write_text(hooks + (config_dir / "client.ovpn").read_text())
    app, c = start_appliance(sonarch)
    configure(c, enabled=True, config_path=str(config_dir / "evil.ovpn"), auth_user=OVPN_USER,
              password=OVPN_PASSWORD)
    wait_status(c, "openvpn", lambda s: s["connection_ip"] == "10.9.0.2", what="tun0 at 10.9.0.2")
    assert wait_until(lambda: ping("10.9.0.1"), timeout=30, what="a ping through tun0")
    assert not marker.exists()
    assert "Директивы конфигурации пропущены: script-security, up, route-up, setenv" in event_messages(app, "OPENVPN")
    assert str(evil) not in app.stderr()
    c.post("/api/openvpn/stop")
    app.stop()
    assert not marker.exists()


def test_refused_paths_and_a_planted_link(sonarch, tmp_path, config_dir):
    app, c = start_appliance(sonarch)
    fifo = tmp_path / "fifo.ovpn"
    os.mkfifo(fifo)
    big = tmp_path / "big.ovpn"
    big.write_text("#" * ((1 << 20) + 1))
    shadow = tmp_path / "shadow"
    shadow.write_text("root:$y$j9T$SECRETHASH:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n")
    nested = tmp_path / "nested.ovpn"
    nested.write_text("client\nconfig /etc/other.conf\nca /proc/self/environ\n")
    missing = "config file not found: "
    for path, message in [
        (str(tmp_path / "missing.ovpn"), missing),
        # Refused places read exactly like a missing file.
        (str(tmp_path), missing),
        (str(fifo), missing),
        ("/dev/zero", missing),
        ("/proc/self/environ", missing),
        (str(app.workdir / "data" / "sonarch.db"), missing),
        ("client.ovpn", "config file path is not absolute: "),
        (str(big), "config file is too large: "),
    ]:
        configure(c, enabled=True, config_path=path)
        r = c.post("/api/openvpn/start")
        assert r.status == 500 and r.json() == error_envelope(message + path), path
        if message == missing:
            assert f"OpenVPN config file not found: {path}" in app.stderr()
            assert f"Конфигурационный файл не найден | Путь: {path}" in event_messages(app, "OPENVPN")
    for path, message in [(shadow, "config file is malformed: line 1"),
                          (nested, "config file refers to a file that cannot be used: ca")]:
        configure(c, enabled=True, config_path=str(path))
        r = c.post("/api/openvpn/start")
        assert r.status == 500 and r.json() == error_envelope(message), path
    assert "SECRETHASH" not in app.stderr() and "daemon:*" not in app.stderr()
    assert "SECRETHASH" not in (app.workdir / "logs.json").read_text()
    assert not [line for line in fakes_log(app) if line.startswith("sudo openvpn")]

    # A link planted where the credentials go is replaced, never written through.
    victim = tmp_path / "victim"
    victim.write_text("keep")
    private = app.workdir / "data" / "openvpn"
    private.mkdir(mode=0o755)
    os.symlink(victim, private / "auth.txt")
    configure(c, enabled=True, config_path=str(config_dir / "client.ovpn"), auth_user=OVPN_USER,
              password=OVPN_PASSWORD)
    wait_status(c, "openvpn", lambda s: s["connected"], what="the tunnel")
    assert victim.read_text() == "keep"
    assert not os.path.islink(private / "auth.txt")
    assert stat.S_IMODE(os.stat(private).st_mode) == 0o700
    c.post("/api/openvpn/stop")
    app.stop()


def test_settings_endpoint(sonarch, config_dir):
    app, c = start_appliance(sonarch)
    assert c.get("/api/openvpn/settings").json() == {
        "auth_user": "", "config_path": "", "connected": False, "connection_ip": "", "enabled": False,
        "password": "********"}
    configure(c, enabled=False, config_path=str(config_dir / "client.ovpn"), auth_user="u", password="first-pw")
    assert setting(app, "openvpn_password") == "first-pw"
    configure(c, enabled="true", password="********")  # a string flag is ignored; the mask keeps the password
    configure(c, auth_user="v")
    assert setting(app, "openvpn_enabled") == "false"
    assert setting(app, "openvpn_password") == "first-pw"
    got = c.get("/api/openvpn/settings")
    assert got.json()["password"] == "********" and "first-pw" not in got.text
    assert got.json()["auth_user"] == "v"
    for body in ["[]", '"x"', "{", "null", "5"]:
        r = c.post("/api/openvpn/settings", body)
        assert r.status == 400 and r.json() == error_envelope("Invalid request body"), body
    for path in ["/api/openvpn/start", "/api/openvpn/stop"]:
        r = c.get(path)
        assert r.status == 405 and r.text == "Method not allowed\n"
    assert c.post("/api/openvpn/start").json() == {"connected": False, "status": "started"}  # disabled
    assert c.post("/api/openvpn/stop").json() == {"status": "stopped"}
    assert "Изменение настроек | Канал: system | OpenVPN = выключен" in event_messages(app, "SETTINGS")
    app.stop()
