"""The archive-transfer endpoints on the real binary: SMB and FTP settings (stored, masked, handed to the
uploader and the server), the SMB status, and FTP start and stop, also from a settings save."""

import socket
import time

import pytest

from harness import Client, error_envelope
from ftputil import FTP_PASSWORD, start_appliance, wait_ftp


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("transfer")
    appliance, http = start_appliance(tmp)
    state = type("App", (), {"app": appliance, "http": http, "tmp": tmp})
    yield state
    # A test may have replaced the process with a new one: end the first and whatever replaced it.
    appliance.kill()
    state.app.kill()


def setting(app, key):
    with app.app.db() as db:
        row = db.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
    return row[0] if row else None


def history_values(app, key):
    with app.app.db() as db:
        rows = db.execute("SELECT old_value, new_value FROM settings_history WHERE field_name = ?", (key,)).fetchall()
    return [v for row in rows for v in row if v]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            return s.recv(100).startswith(b"220 ")
    except OSError:
        return False


def wait_until(cond, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def test_methods_and_bodies(app):
    for method, path in [("POST", "/api/smb/status"), ("PUT", "/api/smb/settings"), ("DELETE", "/api/ftp/settings"),
                         ("GET", "/api/ftp/start"), ("GET", "/api/ftp/stop")]:
        r = app.http.request(method, path)
        assert (r.status, r.text) == (405, "Method not allowed\n"), (method, path)
    for path in ("/api/smb/settings", "/api/ftp/settings"):
        for body in ("not json", "[1,2]", '"text"', ""):
            r = app.http.post(path, body)
            assert r.status == 400 and r.json() == error_envelope("Invalid request body"), (path, body)
        assert Client().get(path).status == 401  # behind the login
    assert Client().post("/api/ftp/start").status == 401


def test_ftp_settings_round_trip(app):
    r = app.http.get("/api/ftp/settings")
    assert r.json() == {"allow_download": True, "allow_upload": False, "enabled": False, "password": "********",
                        "port": "21", "root_dir": "recordings", "running": False, "username": "ftpuser"}
    # Keys in ascending byte order, the way map-built replies are written.
    assert r.text == ('{"allow_download":true,"allow_upload":false,"enabled":false,"password":"********",'
                      '"port":"21","root_dir":"recordings","running":false,"username":"ftpuser"}\n')
    root = app.tmp / "ftproot"
    body = {"port": 2121.9, "username": "op", "password": "n3w-Pass", "root_dir": str(root),
            "allow_download": False, "allow_upload": True}
    assert app.http.post("/api/ftp/settings", body).json() == {"status": "ok"}
    assert app.http.get("/api/ftp/settings").json() == {
        "allow_download": False, "allow_upload": True, "enabled": False, "password": "********", "port": "2121",
        "root_dir": str(root), "running": False, "username": "op"}
    assert setting(app, "ftp_password") == "n3w-Pass"
    for masked in ("********", ""):
        app.http.post("/api/ftp/settings", {"password": masked})
        assert setting(app, "ftp_password") == "n3w-Pass"
    assert "n3w-Pass" not in history_values(app, "ftp_password")
    assert FTP_PASSWORD not in app.app.stderr() and "n3w-Pass" not in app.app.stderr()
    # "ftp_port" stores any number's integer part; beyond 32 bits counts as another type.
    for port, stored in [(-5, "-5"), (0, "0"), (70000, "70000"), (4294969417, "70000"), ("2122", "70000"),
                         (2121, "2121")]:
        app.http.post("/api/ftp/settings", {"port": port})
        assert setting(app, "ftp_port") == stored, port
    # Empty texts are stored as they are.
    app.http.post("/api/ftp/settings", {"username": "", "root_dir": ""})
    assert setting(app, "ftp_username") == "" and setting(app, "ftp_root_dir") == ""
    app.http.post("/api/ftp/settings", {"username": "op", "root_dir": str(root), "allow_download": True})


def test_ftp_start_stop_and_ports(app):
    root = app.tmp / "ftproot"
    # A root under the test's directory before any start.
    app.http.post("/api/ftp/settings", {"root_dir": str(root), "port": 2121})
    r = app.http.post("/api/ftp/start")
    assert (r.status, r.json()) == (200, {"running": True, "status": "started"})
    assert root.is_dir()
    wait_ftp(2121)
    # A second start of a running server.
    assert app.http.post("/api/ftp/start").json() == {"running": True, "status": "started"}
    # Port 0 is stored while the server keeps its port, also across a restart.
    app.http.post("/api/ftp/settings", {"port": 0, "enabled": True})
    assert app.http.get("/api/ftp/settings").json()["port"] == "0"
    assert app.http.post("/api/ftp/stop").json() == {"running": False, "status": "stopped"}
    assert not accepts(2121)
    assert app.http.post("/api/ftp/stop").json() == {"running": False, "status": "stopped"}
    assert app.http.post("/api/ftp/start").json()["running"] is True
    assert accepts(2121)
    # A new port of a running server takes effect at the next start.
    app.http.post("/api/ftp/settings", {"port": 2122})
    assert accepts(2121) and not accepts(2122)
    app.http.post("/api/ftp/stop")
    app.http.post("/api/ftp/start")
    assert accepts(2122) and not accepts(2121)
    app.http.post("/api/ftp/stop")
    # A port in use: 500 with the system's text, and the server stays stopped.
    with socket.socket(socket.AF_INET6) as taken:
        taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        taken.bind(("::", 2123))
        taken.listen()
        app.http.post("/api/ftp/settings", {"port": 2123, "enabled": False})
        r = app.http.post("/api/ftp/start")
        assert r.status == 500 and r.json()["error"] is True
        assert "address already in use" in r.json()["message"]
        assert app.http.get("/api/ftp/settings").json()["running"] is False


def test_ftp_saves_start_and_stop_in_the_background(app):
    root = app.tmp / "ftproot"
    assert app.http.post("/api/ftp/settings", {"enabled": True, "port": 2124, "root_dir": str(root)}).json() == \
        {"status": "ok"}
    wait_until(lambda: accepts(2124), "a save with enabled true starts the server")
    assert app.http.get("/api/ftp/settings").json()["running"] is True
    assert app.http.post("/api/ftp/settings", {"enabled": False}).json() == {"status": "ok"}
    wait_until(lambda: not accepts(2124), "a save with enabled false stops the server")
    wait_until(lambda: app.http.get("/api/ftp/settings").json()["running"] is False, "running cleared")
    assert "FTP server started on port 2124" in app.app.stderr()


def test_smb_settings_round_trip_and_status(app):
    r = app.http.get("/api/smb/settings")
    assert r.json() == {"auto_start": False, "base_path": "", "enabled": False, "password": "********",
                        "port": "445", "server": "", "share": "share", "username": "", "workgroup": "WORKGROUP"}
    assert app.http.get("/api/smb/status").json() == {"connected": False, "enabled": False}
    # A port nobody listens on: enabled, but not connected.
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    body = {"enabled": True, "auto_start": True, "server": "127.0.0.1", "port": port, "share": "rec",
            "workgroup": "WG", "username": "root", "password": "Smb-Secr3t", "base_path": "recordings"}
    assert app.http.post("/api/smb/settings", body).json() == {"status": "ok"}
    assert app.http.get("/api/smb/settings").json() == {
        "auto_start": True, "base_path": "recordings", "enabled": True, "password": "********", "port": str(port),
        "server": "127.0.0.1", "share": "rec", "username": "root", "workgroup": "WG"}
    assert setting(app, "smb_password") == "Smb-Secr3t"
    assert "Smb-Secr3t" not in history_values(app, "smb_password")
    wait_until(lambda: "Failed to connect to SMB server" in app.app.stderr(), "the background start failed")
    assert app.http.get("/api/smb/status").json() == {"connected": False, "enabled": True}
    # Refused values leave the settings as they were; an empty base path clears it.
    app.http.post("/api/smb/settings", {"port": 0, "server": "", "share": "", "username": "", "workgroup": "",
                                        "password": "********", "base_path": ""})
    app.http.post("/api/smb/settings", {"port": -3})
    app.http.post("/api/smb/settings", {"port": "139"})
    app.http.post("/api/smb/settings", {"password": ""})
    assert app.http.get("/api/smb/settings").json() == {
        "auto_start": True, "base_path": "", "enabled": True, "password": "********", "port": str(port),
        "server": "127.0.0.1", "share": "rec", "username": "root", "workgroup": "WG"}
    assert setting(app, "smb_password") == "Smb-Secr3t"
    app.http.post("/api/smb/settings", {"enabled": False})
    wait_until(lambda: app.http.get("/api/smb/status").json() == {"connected": False, "enabled": False},
               "the uploader reports disabled")
    assert "Smb-Secr3t" not in app.app.stderr()


def test_no_ftp_step_at_start_up_or_shutdown(app):
    root = app.tmp / "ftproot"
    app.http.post("/api/ftp/settings", {"enabled": True, "port": 2125, "root_dir": str(root)})
    wait_until(lambda: accepts(2125), "the save starts the server")
    assert setting(app, "ftp_enabled") == "true"
    log_size = len(app.app.stderr())
    assert app.app.stop() == 0
    assert "FTP server stopped" not in app.app.stderr()[log_size:]
    # The next process serves no FTP, whatever "ftp_enabled" holds.
    app.app, app.http = start_appliance(app.tmp)
    assert app.http.get("/api/ftp/settings").json()["running"] is False
    assert not accepts(2125) and not accepts(21)
