"""The SMB uploader on the real binary: a channel records 5-second files from a paced PulseAudio sine
source, every finished file goes to a real Samba share on loopback, its row is marked uploaded and the
local file is removed; while Samba is down the files stay local and are queued, and once it is back the
retry worker uploads them.

Needs root, smbd, smbpasswd, pulseaudio and pactl. A binary whose start-up does not restore the channels
or start the uploader fails here: that wiring is what the test guards.
"""

import os
import re
import shutil
import sqlite3

import pytest

from harness import wait_until
from sambautil import SHARE, SMB_PASSWORD, SMB_USER, Samba

CHANNEL = "channel1"
# File names hold a blank (the start time), so names run to the end of the line.
UPLOADED = re.compile(r"✅ Файл успешно загружен на SMB: (.+)")


@pytest.fixture
def samba(tmp_path):
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("smbd", "smbpasswd")):
        pytest.fail("needs root, smbd and smbpasswd (scripts/install-deps installs samba)")
    server = Samba(tmp_path / "samba")
    server.start()
    yield server
    server.stop()


def configure(workdir, samba):
    with sqlite3.connect(workdir / "data" / "sonarch.db") as conn:
        settings = {
            "smb_enabled": "true",
            "smb_server": "127.0.0.1",
            "smb_port": str(samba.port),
            "smb_share": SHARE,
            "smb_username": SMB_USER,
            "smb_password": SMB_PASSWORD,
            "smb_base_path": "archive",
            f"channel_state_{CHANNEL}": "true",
        }
        for key, value in settings.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, value))
        updated = conn.execute(
            "UPDATE channels SET duration = 5, auto_restart = 1, smb_folder = ?, sample_rate = 8000, "
            "channels = 1, format = 'economy' WHERE id = ?",
            (CHANNEL, CHANNEL),
        ).rowcount
    return updated == 1


def rows(app):
    with app.db() as conn:
        return {
            r[0]: r[1:]
            for r in conn.execute(
                "SELECT filename, smb_uploaded, COALESCE(smb_error, ''), size FROM recordings WHERE channel_id = ?",
                (CHANNEL,),
            )
        }


def remote(samba, name):
    return samba.share / "archive" / CHANNEL / name


def test_recordings_reach_the_share_and_queued_ones_follow_once_samba_is_back(sonarch, workdir, samba, pulse):
    first = sonarch()
    assert first.stop() == 0
    assert "=== Восстановление состояния каналов из БД ===" in first.stderr(), \
        "start-up did not restore the channels (the recording engine is not started):\n" + first.stderr()
    assert configure(workdir, samba), "default channel1 missing"

    app = sonarch(env={"SONARCH_TEST_TIMINGS": "smbRetryInterval=3000,restoreDelay=200"})
    assert "Запуск SMB клиента..." in app.stderr(), \
        "start-up did not configure and start the SMB uploader:\n" + app.stderr()
    app.wait_for_log(r"✅ SMB client connected successfully to 127\.0\.0\.1:\d+, share: rec")
    assert SMB_PASSWORD not in app.stderr()

    # Phase 1: Samba up. Each finished file is on the share, marked uploaded, and gone locally.
    app.wait_for_log(UPLOADED.pattern, timeout=60)
    mark = len(app.stderr())
    app.wait_for_log(UPLOADED.pattern, timeout=60, start=mark)
    uploaded = UPLOADED.findall(app.stderr())
    local_dir = workdir / "recordings" / CHANNEL
    for name in uploaded:
        copy = remote(samba, name)
        assert copy.is_file(), name
        data = copy.read_bytes()
        assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
        assert int.from_bytes(data[4:8], "little") == len(data) - 8, "a complete WAV file"
        assert not (local_dir / name).exists(), f"{name} still local after a verified upload"
    wait_until(lambda: all(rows(app).get(n, (0,))[0] == 1 for n in uploaded), 10, "rows not marked uploaded")
    for name in uploaded:
        assert rows(app)[name][2] == remote(samba, name).stat().st_size

    # Phase 2: Samba down. A finished file stays local and joins the retry queue; passes of the
    # worker while the server is away cost attempts, so the server comes back right after.
    samba.stop()
    m = app.wait_for_log(r"File added to retry queue: (.+) -> " + CHANNEL + r"/(.+)", timeout=60,
                         start=len(app.stderr()))
    path, name = workdir / m.group(1), m.group(2)  # relative to the working directory, or absolute
    assert path.is_file(), f"{path} must stay local while Samba is down"
    local_copy = path.read_bytes()
    assert "❌ Не удалось загрузить файл на SMB: " in app.stderr()
    assert not remote(samba, name).exists()

    # Phase 3: Samba back. The worker uploads the queued file within its interval and keeps it.
    samba.start()
    app.wait_for_log(r"File .+/" + re.escape(name) + r" uploaded successfully on retry", timeout=30, start=m.end())
    assert remote(samba, name).read_bytes() == local_copy, f"{name} differs on the share"
    assert path.is_file(), "the retry worker keeps the local copy"
    wait_until(lambda: rows(app).get(name, (0,))[0] == 1, 10, "the retried row is not marked uploaded")

    assert app.stop() == 0
    assert "SMB client stopped" in app.stderr()
    assert SMB_PASSWORD not in app.stderr()
    assert SMB_PASSWORD not in (workdir / "logs.json").read_text(encoding="utf-8")
