"""Where a web login may point the FTP root and the recordings directory, on the real binary with real
FTP clients. The suite runs with overlays on /tmp and /home in a private mount namespace
(ns/test_path_policy.sh), so the homes and files it plants there never reach this machine.

Each attack below used to work: a root of "/" served /etc/shadow and took a cron job, a root at the
working directory served the store, a recordings directory at /home or /tmp served a user's files or
the Wi-Fi passphrase. Now each is refused and changes nothing, while the legitimate place beside it
still works."""

import os
import pathlib
import subprocess

import pytest

from harness import error_envelope
from ftputil import FTP_PASSWORD, FTP_PORT, FTP_USER, start_appliance, start_ftp, wait_ftp

URL = f"ftp://{FTP_USER}:{FTP_PASSWORD}@127.0.0.1:{FTP_PORT}"
FTP_REFUSED = "FTP root directory not allowed"
STORAGE_REFUSED = "Recordings directory not allowed"


@pytest.fixture
def api(tmp_path):
    if os.environ.get("SONARCH_PRIVATE_MOUNTS") != "1":
        pytest.fail("this suite plants files in /home and /tmp: run it through ns/test_path_policy.sh")
    app, http = start_appliance(tmp_path)
    yield app, http
    app.kill()


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "30", *args], capture_output=True, timeout=60)


def settings(app):
    with app.db() as db:
        return dict(db.execute("SELECT key, value FROM settings WHERE key LIKE 'ftp_%' OR key = 'recordings_dir'"))


def plant_victim_home():
    """A user's home with a secret and the appliance's Wi-Fi file in /tmp (both inside the overlays)."""
    home = pathlib.Path("/home/victim")
    (home / ".ssh").mkdir(parents=True, exist_ok=True)
    (home / ".bash_history").write_text("secret history\n")
    pathlib.Path("/tmp/wpa_supplicant.conf").write_text('psk="wifi-passphrase"\n')
    return home


def test_ftp_root_refused_where_it_would_serve_the_system_or_the_store(api, tmp_path):
    app, http = api
    plant_victim_home()
    os.symlink("/etc", tmp_path / "etc-link")
    work = app.workdir
    before = settings(app)
    refused = ["/", "/etc", "/etc/cron.d", str(tmp_path / "etc-link"), str(work), ".", str(work / "data"), "data",
               "/home", "/home/victim", "/tmp", "/var/tmp", "/root", "/etc/openvpn", "/usr/sbin", "/proc/self"]
    for root in refused:
        r = http.post("/api/ftp/settings", {"root_dir": root, "allow_upload": True, "enabled": True, "port": 2121})
        assert (r.status, r.json()) == (400, error_envelope(FTP_REFUSED)), root
        assert settings(app) == before, f"{root}: a refused save stores nothing"
        assert http.get("/api/ftp/settings").json()["running"] is False, root
    # Nothing was started, nor created on the way.
    assert not pathlib.Path("/home/victim/ftp").exists()

    # The legitimate place: a folder below the recordings directory.
    root = work / "recordings" / "ftp"
    start_ftp(http, root)
    (root / "hello.txt").write_text("hello")
    assert curl(f"{URL}/hello.txt").stdout == b"hello"
    # The reproductions now stay inside that root.
    assert curl(f"{URL}/etc/shadow").returncode != 0
    assert curl(f"{URL}/data/sonarch.db").returncode != 0
    job = tmp_path / "job"
    job.write_text("* * * * * root touch /pwned\n")
    curl("-T", str(job), f"{URL}/etc/cron.d/x")
    assert not pathlib.Path("/etc/cron.d/x").exists()
    # An empty root keeps the server's root.
    r = http.post("/api/ftp/settings", {"root_dir": "", "enabled": True})
    assert r.status == 200, r.text
    assert curl(f"{URL}/hello.txt").stdout == b"hello"


def test_a_root_that_turned_bad_does_not_start(api, tmp_path):
    app, http = api
    (tmp_path / "real").mkdir()
    link = tmp_path / "served"
    os.symlink(tmp_path / "real", link)
    r = http.post("/api/ftp/settings", {"root_dir": str(link), "port": FTP_PORT, "allow_upload": True})
    assert r.status == 200, r.text
    # The link now leads to the system's files: the start refuses and logs why.
    os.unlink(link)
    os.symlink("/etc", link)
    r = http.post("/api/ftp/start")
    assert (r.status, r.json()) == (500, error_envelope(FTP_REFUSED))
    app.wait_for_log("FTP server not started: root directory not allowed: " + str(link))
    assert http.get("/api/ftp/settings").json()["running"] is False
    # A settings save that switches it on starts it in the background: refused the same way.
    mark = len(app.stderr())
    r = http.post("/api/ftp/settings", {"enabled": True})
    assert r.status == 200, r.text
    app.wait_for_log("FTP server not started: root directory not allowed", start=mark)
    assert http.get("/api/ftp/settings").json()["running"] is False
    # Once the link leads back, the same root starts.
    os.unlink(link)
    os.symlink(tmp_path / "real", link)
    r = http.post("/api/ftp/start")
    assert (r.status, r.json()) == (200, {"running": True, "status": "started"})
    wait_ftp()


def test_recordings_directory_refuses_homes_and_shared_parents(api, tmp_path):
    app, http = api
    home = plant_victim_home()
    before = settings(app)
    for target in ["/home", "/home/", "/home/victim", "/home/newcomer", "/root", "/tmp", "/tmp/", "/var/tmp",
                   "/tmp/../home", "/etc/openvpn", "/etc/wireguard", "data/openvpn"]:
        r = http.post("/api/storage/settings", {"recordings_dir": target})
        assert (r.status, r.json()) == (400, error_envelope(STORAGE_REFUSED)), target
        assert settings(app) == before, target
    assert not pathlib.Path("/home/newcomer").exists(), "nothing is created for a refused directory"
    assert not (home / "channel1").exists()
    assert http.get("/api/storage/settings").json()["recordings_dir"] == "recordings"
    # So the user's files stay out of reach of the archive endpoints.
    r = http.get("/api/download/?channel=victim&file=.bash_history")
    assert r.status != 200 and b"secret history" not in r.body
    assert (home / ".bash_history").exists()


@pytest.mark.parametrize("target", ["/tmp/x/rec", "/home/u/rec"])
def test_recordings_directory_below_tmp_or_a_home_works(api, target):
    app, http = api
    plant_victim_home()
    r = http.post("/api/storage/settings", {"recordings_dir": target})
    assert (r.status, r.json()) == (200, {"status": "ok"})
    assert settings(app)["recordings_dir"] == target
    assert pathlib.Path(target, "channel1").is_dir()
    # The FTP server follows it, and stays inside it.
    start_ftp(http, target)
    pathlib.Path(target, "channel1", "a.wav").write_bytes(b"RIFF")
    assert curl(f"{URL}/channel1/a.wav").stdout == b"RIFF"
    for escape in ("../../wpa_supplicant.conf", "../../victim/.bash_history", "../../../tmp/wpa_supplicant.conf"):
        out = curl(f"{URL}/{escape}")
        assert out.returncode != 0 and b"wifi-passphrase" not in out.stdout and b"secret" not in out.stdout, escape
    src = pathlib.Path(target).parent / "key.pub"
    src.write_text("ssh-ed25519 AAAA attacker\n")
    curl("--path-as-is", "--ftp-create-dirs", "-T", str(src), f"{URL}/../../victim/.ssh/authorized_keys")
    assert not pathlib.Path("/home/victim/.ssh/authorized_keys").exists()


def test_channel_id_with_a_quotation_mark_is_refused(api):
    app, http = api
    r = http.post("/api/channels", {"channel_id": 'a"b', "device": "default"})
    assert (r.status, r.json()) == (400, error_envelope("Invalid channel ID"))
    assert not (app.workdir / "recordings" / 'a"b').exists()
    r = http.post("/api/channels", {"channel_id": "a'b", "device": "default"})
    assert r.status == 200, r.text
