"""The recordings-directory endpoint on the real binary: the default read, a move that reaches the
setting, the registry and every channel's directory (and the next recorded file), and the refusals,
each of which creates and changes nothing."""

import ftplib
import os
import pathlib
import time

from harness import error_envelope, start_logged_in


def stored_dir(app):
    with app.db() as db:
        return db.execute("SELECT value FROM settings WHERE key = 'recordings_dir'").fetchone()[0]


def read_dir(c):
    r = c.get("/api/storage/settings")
    assert r.status == 200, r.text
    assert r.header("Content-Type") == "application/json"
    return r.json()["recordings_dir"]


def test_default_read(api):
    app, c = api
    r = c.get("/api/storage/settings")
    assert (r.status, r.body) == (200, b'{"recordings_dir":"recordings"}\n')


def test_move_reaches_setting_registry_channels_and_the_next_file(sonarch, workdir, tmp_path, pulse):
    app, c = start_logged_in(sonarch)
    target = tmp_path / "disk" / "archive"
    # Through a link: the real path is what is used and stored.
    (tmp_path / "disk").mkdir()
    os.symlink(tmp_path / "disk", tmp_path / "via-link")
    r = c.post("/api/storage/settings", {"recordings_dir": str(tmp_path / "via-link" / "archive")})
    assert (r.status, r.json()) == (200, {"status": "ok"})
    real = str(pathlib.Path(os.path.realpath(tmp_path)) / "disk" / "archive")
    assert read_dir(c) == real
    assert stored_dir(app) == real
    for cid in ("channel1", "channel2"):
        assert (target / cid).is_dir()
    app.wait_for_log(r"Storage directory changed to: " + real)

    # A channel added afterwards goes to the new place too.
    r = c.post("/api/channels", {"channel_id": "channel3", "name": "Третий", "device": "default"})
    assert r.status == 200, r.text
    assert (target / "channel3").is_dir()

    # The next recording lands there; nothing goes to the old directory.
    r = c.post("/api/channels", {"channel_id": "channel1", "device": "default", "format": "low", "duration": 3600})
    assert r.status == 200, r.text
    r = c.post("/api/start?channel=channel1", timeout=60)
    assert r.status == 200, r.text
    name = r.json()["file"]
    path = target / "channel1" / name
    deadline = time.monotonic() + 30
    while (not path.exists() or path.stat().st_size <= 44) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert path.stat().st_size > 44
    assert c.post("/api/stop?channel=channel1", timeout=60).status == 200
    assert not (workdir / "recordings" / "channel1" / name).exists()
    assert name in [e["filename"] for e in c.get("/api/recordings").json()]

    # A relative path inside the working directory is allowed and stored in its real form.
    r = c.post("/api/storage/settings", {"recordings_dir": "recordings/../archive2"})
    assert r.status == 200, r.text
    assert read_dir(c) == os.path.realpath(workdir / "archive2")
    assert (workdir / "archive2" / "channel1").is_dir()
    app.stop()


REFUSED = "Recordings directory not allowed"


def refusal_cases(workdir, tmp_path):
    """(body, status, message): each must leave the setting, the registry and the disk as they were."""
    (tmp_path / "in-the-way").write_bytes(b"x")
    os.symlink("/etc", tmp_path / "etc-link")
    os.symlink("/etc/hostname", tmp_path / "hostname-link")
    os.symlink(workdir / "data", tmp_path / "data-link")
    not_dir = f"Cannot create directory: mkdir {os.path.realpath(tmp_path)}/in-the-way: not a directory"
    return [
        ({"recordings_dir": ""}, 400, "Recordings directory cannot be empty"),
        ({}, 400, "Recordings directory cannot be empty"),
        ("null", 400, "Recordings directory cannot be empty"),
        ("{not json", 400, "Invalid request body"),
        ({"recordings_dir": 5}, 400, "Invalid request body"),
        ({"recordings_dir": str(tmp_path / "in-the-way" / "sub")}, 400, not_dir),
        ({"recordings_dir": str(tmp_path / "in-the-way")}, 400, not_dir),
        ({"recordings_dir": "/"}, 400, REFUSED),
        ({"recordings_dir": "/etc"}, 400, REFUSED),
        ({"recordings_dir": "/etc/sonarch-test-never"}, 400, REFUSED),
        ({"recordings_dir": "/usr/local/sonarch-test-never"}, 400, REFUSED),
        ({"recordings_dir": "/var/sonarch-test-never"}, 400, REFUSED),
        ({"recordings_dir": "/bin/sonarch-test-never"}, 400, REFUSED),
        ({"recordings_dir": "/proc/self"}, 400, REFUSED),
        ({"recordings_dir": "/tmp/../root/sonarch-test-never"}, 400, REFUSED),
        ({"recordings_dir": "/run/sonarch-test-never"}, 400, REFUSED),
        ({"recordings_dir": str(tmp_path / "etc-link")}, 400, REFUSED),
        ({"recordings_dir": str(tmp_path / "etc-link" / "sonarch-test-never")}, 400, REFUSED),
        ({"recordings_dir": str(tmp_path / "hostname-link")}, 400, REFUSED),
        ({"recordings_dir": str(tmp_path / "data-link" / "sub")}, 400, REFUSED),
        ({"recordings_dir": "."}, 400, REFUSED),
        ({"recordings_dir": ".."}, 400, REFUSED),
        ({"recordings_dir": str(workdir)}, 400, REFUSED),
        ({"recordings_dir": str(workdir.parent)}, 400, REFUSED),
        ({"recordings_dir": "/tmp"}, 400, REFUSED),
        ({"recordings_dir": "data"}, 400, REFUSED),
        ({"recordings_dir": "data/recordings"}, 400, REFUSED),
        ({"recordings_dir": "./recordings/../data/x"}, 400, REFUSED),
    ]


def snapshot(root):
    # The store's transient journal files come and go with every write; they are not ours to compare.
    return sorted(str(p) for p in pathlib.Path(root).rglob("*")
                  if not p.name.endswith(("-journal", "-wal", "-shm")))


def test_refusals_change_nothing(api, workdir, tmp_path):
    app, c = api
    cases = refusal_cases(workdir, tmp_path)
    before_tmp, before_work = snapshot(tmp_path), snapshot(workdir)
    start = len(app.stderr())
    for body, status, message in cases:
        r = c.post("/api/storage/settings", body)
        assert (r.status, r.json()) == (status, error_envelope(message)), body
        assert read_dir(c) == "recordings"
        assert stored_dir(app) == "recordings"
    assert "Storage directory changed" not in app.stderr()[start:]
    for never in ("/etc/sonarch-test-never", "/usr/local/sonarch-test-never", "/var/sonarch-test-never",
                  "/root/sonarch-test-never", "/run/sonarch-test-never", "/usr/bin/sonarch-test-never"):
        assert not os.path.exists(never)
    assert snapshot(workdir) == before_work
    assert snapshot(tmp_path) == before_tmp
    # A channel added afterwards still goes to the old place: the registry did not move.
    assert c.post("/api/channels", {"channel_id": "channel9", "device": "default"}).status == 200
    assert (workdir / "recordings" / "channel9").is_dir()


def test_other_methods(api):
    app, c = api
    for method in ("PUT", "DELETE"):
        r = c.request(method, "/api/storage/settings")
        assert (r.status, r.text) == (405, "Method not allowed\n")


def test_move_reaches_the_running_ftp_server(api, workdir, tmp_path):
    app, c = api
    old = workdir / "ftp-old"
    (old / "only-old").mkdir(parents=True)
    settings = {"enabled": False, "port": 2121, "username": "ftpuser", "password": "ftp-test-pw",
                "root_dir": str(old)}
    assert c.post("/api/ftp/settings", settings).status == 200
    r = c.post("/api/ftp/start")
    assert r.status == 200, r.text
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", 2121, timeout=30)
    ftp.login("ftpuser", "ftp-test-pw")
    assert ftp.nlst() == ["only-old"]

    target = tmp_path / "moved"
    assert c.post("/api/storage/settings", {"recordings_dir": str(target)}).status == 200
    (target / "channel1" / "f.wav").write_bytes(b"RIFF")
    # The same session sees the new root from its next command.
    assert sorted(ftp.nlst()) == ["channel1", "channel2"]
    assert ftp.nlst("channel1") in (["f.wav"], ["channel1/f.wav"])
    ftp.quit()
    with app.db() as db:
        assert db.execute("SELECT value FROM settings WHERE key = 'ftp_root_dir'").fetchone()[0] == str(old)
    c.post("/api/ftp/stop")
