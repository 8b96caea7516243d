"""The recording engine on the real binary: a channel with 5 s files and auto-restart, recorded by the real
arecord from a PulseAudio daemon of the test's own (null sink, sine source as the default source); the
end of the process by SIGTERM (files complete, desired state kept, the next start resumes) and by SIGKILL
(the next start resumes and overwrites nothing)."""

import json
import os
import signal
import sqlite3
import struct
import time

import pytest

from harness import capture_pids, wait_until

# Every start of channel1 (the restore and each auto-restart) first records two seconds as a device
# test; on a loaded machine with other streams on the PulseAudio daemon that takes several seconds, so
# its time-out only guards against a hang.
DEVICE_TEST_TIMEOUT = 20
TIMINGS = f"deviceTestTimeout={DEVICE_TEST_TIMEOUT * 1000},restoreDelay=300,stateCheckInterval=2000"
FILE_SECONDS = 5
# Generous deadlines for what takes a few seconds on an idle machine.
START_TIMEOUT = 120
RESTORE_TIMEOUT = 60 + DEVICE_TEST_TIMEOUT


@pytest.fixture
def orphans(workdir):
    yield
    # A SIGKILLed appliance cannot stop its capture program; end the ones this test left behind.
    for pid in capture_pids(workdir):
        os.kill(pid, signal.SIGKILL)


def wav_info(path):
    data = path.read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    channels, rate = struct.unpack_from("<HI", data, 22)
    bits = struct.unpack_from("<H", data, 34)[0]
    assert data[36:40] == b"data", path
    riff_size = struct.unpack_from("<I", data, 4)[0]
    data_size = struct.unpack_from("<I", data, 40)[0]
    return {"channels": channels, "rate": rate, "bits": bits, "riff": riff_size, "data": data_size, "size": len(data)}


def rows(app, channel="channel1"):
    with app.db() as conn:
        conn.row_factory = sqlite3.Row
        return [dict(r) for r in conn.execute(
            "SELECT * FROM recordings WHERE channel_id = ? ORDER BY id", (channel,))]


def setting(app, key):
    with app.db() as conn:
        row = conn.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
    return row[0] if row else None




def prepare_channel(sonarch, workdir, env):
    """First start creates the default channels; then channel1 gets 5 s files, auto-restart and a
    remembered "recording" state, as the channel and start endpoints would store them."""
    app = sonarch(env=env, timeout=START_TIMEOUT)
    assert app.stop() == 0
    conn = sqlite3.connect(workdir / "data" / "sonarch.db")
    with conn:
        conn.execute("UPDATE channels SET duration = ?, auto_restart = 1 WHERE id = 'channel1'", (FILE_SECONDS,))
        conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('channel_state_channel1', 'true')")
    conn.close()


def test_segments_shutdown_and_resume(sonarch, workdir, pulse, orphans):
    env = {"SONARCH_TEST_TIMINGS": TIMINGS, "XDG_RUNTIME_DIR": pulse.env["XDG_RUNTIME_DIR"]}
    prepare_channel(sonarch, workdir, env)
    chdir = workdir / "recordings" / "channel1"

    app = sonarch(env=env, timeout=START_TIMEOUT)
    app.wait_for_log(r"✅ Запись успешно восстановлена для канала channel1", timeout=RESTORE_TIMEOUT)
    # Three files ended by their timer, then a fourth under way.
    wait_until(lambda: sum(r["status"] == "completed" for r in rows(app)) >= 3, 3 * RESTORE_TIMEOUT,
               "three completed files", app)
    wait_until(lambda: any(r["status"] == "recording" and os.path.exists(workdir / r["file_path"])
                           and os.path.getsize(workdir / r["file_path"]) > 44 for r in rows(app)), RESTORE_TIMEOUT,
               "a file in progress", app)
    assert setting(app, "channel_state_channel1") == "true"
    assert app.stop() == 0  # SIGTERM mid-file

    assert capture_pids(workdir) == [], "no capture program outlives an orderly end"
    assert setting(app, "channel_state_channel1") == "true"
    names = sorted(os.listdir(chdir))
    assert len(names) >= 4
    recs = rows(app)
    assert [r["filename"] for r in recs] == names, "one row per file, in order"
    for r in recs:
        info = wav_info(chdir / r["filename"])
        assert (info["channels"], info["rate"], info["bits"]) == (1, 8000, 8)
        assert info["riff"] == info["size"] - 8 and info["data"] == info["size"] - 44, r["filename"]
        assert info["data"] > 0
        assert r["status"] == "completed", r["filename"]
        assert r["size"] == info["size"]
        assert r["duration"] == round(info["data"] / 8000)
        assert r["file_path"] == "recordings/channel1/" + r["filename"]
    # The files follow each other: each is begun by the auto-restart at the end of the one before, its
    # file length after that one was begun (file names hold the start to the second). How long the gap
    # takes is the machine's business.
    times = [time.mktime(time.strptime(n[:19], "%Y-%m-%d %H-%M-%S")) for n in names]
    for a, b in zip(times, times[1:]):
        assert b - a >= FILE_SECONDS, names
    begun_by = {}
    last = None
    for line in app.lines():
        if line.startswith("Auto-restarting recording for channel channel1"):
            last = "auto-restart"
        elif line.startswith("[INFO][RECORDING] Запись: НАЧАЛО | Канал: channel1 | Файл: "):
            begun_by[line.split("Файл: ", 1)[1].split(" |", 1)[0]] = last
            last = None
    for n in names[1:]:
        assert begun_by.get(n) == "auto-restart", (n, begun_by)

    entries = [json.loads(line) for line in (workdir / "logs.json").read_text().splitlines() if line.strip()]
    messages = [e["message"] for e in entries if e.get("category") == "RECORDING"]
    for n in names:
        assert any(m.startswith("Запись: НАЧАЛО | Канал: channel1 | Файл: " + n) for m in messages), n
    for n in names[:-1]:
        assert any(m.startswith("Запись: ЗАВЕРШЕНА | Канал: channel1 | Файл: " + n) for m in messages), n

    # The next start resumes the channel.
    app2 = sonarch(env=env, timeout=START_TIMEOUT)
    app2.wait_for_log(r"Канал channel1: состояние в БД = true", timeout=RESTORE_TIMEOUT)
    app2.wait_for_log(r"✅ Запись успешно восстановлена для канала channel1", timeout=RESTORE_TIMEOUT)
    wait_until(lambda: len(os.listdir(chdir)) > len(names), RESTORE_TIMEOUT, "a new file", app2)
    assert app2.stop() == 0
    assert setting(app2, "channel_state_channel1") == "true"


def test_sigkill_then_restart_overwrites_nothing(sonarch, workdir, pulse, orphans):
    env = {"SONARCH_TEST_TIMINGS": TIMINGS, "XDG_RUNTIME_DIR": pulse.env["XDG_RUNTIME_DIR"]}
    prepare_channel(sonarch, workdir, env)
    chdir = workdir / "recordings" / "channel1"

    app = sonarch(env=env, timeout=START_TIMEOUT)
    app.wait_for_log(r"✅ Запись успешно восстановлена для канала channel1", timeout=RESTORE_TIMEOUT)
    wait_until(lambda: sum(r["status"] == "completed" for r in rows(app)) >= 1, RESTORE_TIMEOUT, "a completed file", app)
    wait_until(lambda: any(r["status"] == "recording" and os.path.exists(workdir / r["file_path"])
                           and os.path.getsize(workdir / r["file_path"]) > 44 for r in rows(app)), RESTORE_TIMEOUT,
               "a file in progress", app)
    before = {n: (chdir / n).read_bytes() for n in os.listdir(chdir)}
    app.send(signal.SIGKILL)
    assert app.wait() == -signal.SIGKILL
    assert setting(app, "channel_state_channel1") == "true", "the file gap and the file keep it true"
    done = [r["filename"] for r in rows(app) if r["status"] == "completed"]

    app2 = sonarch(env=env, timeout=START_TIMEOUT)
    app2.wait_for_log(r"✅ Запись успешно восстановлена для канала channel1", timeout=RESTORE_TIMEOUT)
    wait_until(lambda: sum(r["status"] == "completed" for r in rows(app2)) > len(done), RESTORE_TIMEOUT,
               "a new completed file", app2)
    assert app2.stop() == 0
    after = os.listdir(chdir)
    for n, content in before.items():
        assert n in after
        if n in done:
            assert (chdir / n).read_bytes() == content, f"{n} was changed"
    names = [r["filename"] for r in rows(app2)]
    assert len(names) == len(set(names)), "every file has a name of its own"
