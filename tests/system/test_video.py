"""Video and audio+video channels and the video mix on the real binary, with the camera stand-in: the
suite runs in a private /dev holding /dev/video0 and /dev/video1 (ns/test_video.sh), the ffmpeg double
turns the listed camera /dev/video0 into a paced test picture for the real ffmpeg, and /dev/video1 fails
as an unplugged camera does. Audio comes from the harness's PulseAudio sine ("-f alsa -i default" and
"-f pulse -i default" both reach it)."""

import array
import json
import os
import re
import signal
import sqlite3
import subprocess
import time
import wave

import pytest

from harness import Client, error_envelope, program_pids, start_logged_in

CAMERA = "/dev/video0"
FILE_SECONDS = 5
TIMEOUT = 120


@pytest.fixture
def env(pulse):
    return {"SONARCH_FAKE_CAMERAS": CAMERA, "XDG_RUNTIME_DIR": pulse.env["XDG_RUNTIME_DIR"],
            "SONARCH_TEST_TIMINGS": "stateCheckInterval=2000"}


@pytest.fixture
def leftovers(workdir):
    yield
    for pid in ffmpeg_pids(workdir):
        os.kill(pid, signal.SIGKILL)


def ffmpeg_pids(workdir):
    return program_pids("ffmpeg", workdir)


def probe(path):
    """ffprobe's view of a file: {"video": (codec, w, h), "audio": codec or None, "duration": s}."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height",
                          "-show_entries", "format=duration", "-of", "json", str(path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, f"{path} does not play: {out.stderr}"
    info = json.loads(out.stdout)
    res = {"video": None, "audio": None, "duration": float(info["format"].get("duration", 0))}
    for s in info["streams"]:
        if s["codec_type"] == "video":
            res["video"] = (s["codec_name"], s["width"], s["height"])
        elif s["codec_type"] == "audio":
            res["audio"] = s["codec_name"]
    return res


def audio_level(path):
    """RMS of the file's audio track as 16-bit mono samples (0 for silence)."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:a", "-ac", "1", "-ar", "8000",
                          "-f", "s16le", "-"], capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    samples = array.array("h", out.stdout[: len(out.stdout) // 2 * 2])
    return (sum(x * x for x in samples) / max(len(samples), 1)) ** 0.5


def rows(app, channel):
    with app.db() as conn:
        conn.row_factory = sqlite3.Row
        return [dict(r) for r in conn.execute("SELECT * FROM recordings WHERE channel_id = ? ORDER BY id", (channel,))]


def setting(app, key):
    with app.db() as conn:
        row = conn.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
    return row[0] if row else None


def entries(workdir):
    path = workdir / "logs.json"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def messages(workdir, category):
    return [e["message"] for e in entries(workdir) if e.get("category") == category]


def wait_until(cond, what, app, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen within {timeout}s\n" + "\n".join(app.lines()[-80:]))
        time.sleep(0.1)


def save(c, body):
    r = c.post("/api/channels", body)
    assert r.status == 200, r.text


def camera_channel(c, cid, kind, device=CAMERA, auto_restart=True, duration=FILE_SECONDS, audio="default"):
    save(c, {"channel_id": cid, "channel_type": kind, "video_device": device, "device": audio,
             "duration": duration, "auto_restart": auto_restart})


def test_video_and_both_record_consecutive_files(sonarch, workdir, env, leftovers):
    app, c = start_logged_in(sonarch, env=env)
    camera_channel(c, "cam", "video")
    camera_channel(c, "av", "both")
    for cid in ("cam", "av"):
        r = c.post(f"/api/start?channel={cid}", timeout=60)
        assert r.status == 200, r.text
        assert r.json()["file"].endswith(".mp4")

    def completed(cid):
        return sum(r["status"] == "completed" for r in rows(app, cid))

    wait_until(lambda: completed("cam") >= 2 and completed("av") >= 2, "two finished files per channel", app,
               timeout=4 * TIMEOUT)
    wait_until(lambda: all(any(r["status"] == "recording" and os.path.getsize(workdir / r["file_path"]) > 0
                               for r in rows(app, cid) if os.path.exists(workdir / r["file_path"]))
                           for cid in ("cam", "av")), "a file in progress on each channel", app)
    time.sleep(2)  # some picture in the unfinished files
    assert setting(app, "channel_state_cam") == "true" and setting(app, "channel_state_av") == "true"
    assert app.stop() == 0  # SIGTERM mid-file
    assert ffmpeg_pids(workdir) == [], "no ffmpeg outlives an orderly end"
    assert setting(app, "channel_state_cam") == "true", "the shutdown keeps the desired state"

    lines = app.lines()
    for cid, kind in (("cam", "video"), ("av", "both")):
        chdir = workdir / "recordings" / cid
        names = sorted(n for n in os.listdir(chdir) if n.endswith(".mp4"))
        recs = rows(app, cid)
        assert [r["filename"] for r in recs] == names, "one row per file, in order:\n" + "\n".join(
            l for l in lines if "DB" in l or "database" in l)
        assert len(names) >= 3
        for r in recs:
            info = probe(chdir / r["filename"])
            assert info["video"] == ("h264", 640, 480), r["filename"]
            assert info["audio"] == ("aac" if kind == "both" else None), r["filename"]
            if kind == "both":
                assert audio_level(chdir / r["filename"]) > 1000, "the sine, not silence"
            assert info["duration"] > 0.5
            assert r["status"] == "completed", "every finished file's row is completed"
            assert r["size"] == (chdir / r["filename"]).stat().st_size
            assert r["file_path"] == f"recordings/{cid}/{r['filename']}"
            assert re.fullmatch(r"\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d+)?\.mp4", r["filename"])
            assert (r["sample_rate"], r["channels"], r["format"]) == (0, 0, "")
        for r in recs[:-1]:
            assert r["duration"] == FILE_SECONDS
        # Each file follows the one before by the auto-restart, a file length or more after its start.
        times = [time.mktime(time.strptime(n[:19], "%Y-%m-%d_%H-%M-%S")) for n in names]
        for a, b in zip(times, times[1:]):
            assert b - a >= FILE_SECONDS, names

        rec_msgs = messages(workdir, "RECORDING")
        start_action = "ВИДЕО НАЧАЛО" if kind == "video" else "АУДИО+ВИДЕО НАЧАЛО"
        for n in names:
            assert f"Запись: {start_action} | Канал: {cid} | Файл: {n} | Длительность: 5с" in rec_msgs, n
        ends = [m for m in rec_msgs if m.startswith(f"Запись: АУДИО+ВИДЕО ЗАВЕРШЕНА | Канал: {cid} |")]
        assert len(ends) == (len(names) - 1 if kind == "both" else 0), ends

    camera_args = "-f v4l2 -input_format mjpeg -framerate 15 -video_size 640x480 -i /dev/video0"
    cmd = [l for l in lines if l.startswith("Video command: ffmpeg [")]
    assert cmd and cmd[0].startswith(f"Video command: ffmpeg [{camera_args} -c:v libx264 -preset ultrafast -crf 23 "
                                     "-pix_fmt yuv420p -movflags +faststart -n ")
    both = [l for l in lines if l.startswith("FFmpeg command: ffmpeg [")]
    assert both and both[0].startswith(f"FFmpeg command: ffmpeg [{camera_args} -f alsa -i default -c:v libx264 "
                                       "-preset ultrafast -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k -n ")
    for text in ("Starting video-only recording on channel cam", "Timer triggered for video channel cam after 5 seconds",
                 "✅ Video recording started on channel cam: ", "Starting both (audio+video) recording on channel av",
                 "Timer triggered for both channel av after 5 seconds", "Auto-restarting both recording for channel av",
                 "✅ Both (audio+video) recording started on channel av: ", "Final video file size: "):
        assert any(l.startswith(text) for l in lines), text
    assert any(re.fullmatch(r"Video file size: \d+ bytes", l) for l in lines)
    assert any(l.startswith("ffmpeg (av): ") for l in lines), "ffmpeg's error output reaches the log"


def test_refusals_and_an_unplugged_camera(sonarch, workdir, env, tmp_path, leftovers):
    # Without ffmpeg on the search path (arecord stays for the audio channel).
    bare = tmp_path / "bin"
    bare.mkdir()
    for tool in ("arecord", "pactl", "aplay"):
        if os.path.exists(f"/usr/bin/{tool}"):
            os.symlink(f"/usr/bin/{tool}", bare / tool)
    app, c = start_logged_in(sonarch, env=dict(env, PATH=str(bare)))
    camera_channel(c, "cam", "video")
    camera_channel(c, "av", "both")
    save(c, {"channel_id": "channel1", "device": "default", "duration": 3600})
    for cid, text in (("cam", "ffmpeg not installed"), ("av", "ffmpeg not installed. Install: sudo apt install ffmpeg")):
        r = c.post(f"/api/start?channel={cid}", timeout=60)
        assert (r.status, r.json()) == (500, error_envelope(text))
    assert c.post("/api/start?channel=channel1", timeout=60).status == 200
    r = c.post("/api/video/mix/start", {"channel_id": "channel1", "video_device": CAMERA, "width": 640,
                                        "height": 480, "framerate": 15, "bitrate": 1000})
    assert (r.status, r.json()) == (500, error_envelope("ffmpeg not installed"))
    assert app.stop() == 0

    app, c = start_logged_in(sonarch, env=env)
    camera_channel(c, "cam", "video", device="", auto_restart=False)
    camera_channel(c, "av", "both", device="", auto_restart=False)
    camera_channel(c, "gone", "both", device="/dev/video5", auto_restart=False)
    for cid, text in (("cam", "video device not specified"), ("av", "video device not specified"),
                      ("gone", "video device /dev/video5 does not exist")):
        r = c.post(f"/api/start?channel={cid}", timeout=60)
        assert (r.status, r.json()) == (500, error_envelope(text))
        assert rows(app, cid) == []
        assert list((workdir / "recordings" / cid).glob("*.mp4")) == []
        assert not any(f"Канал: {cid} |" in m for m in messages(workdir, "RECORDING"))
        assert c.get(f"/api/debug/state?channel={cid}").json()["db_state"] is False

    # An unplugged camera: ffmpeg starts, ends at once, and the channel goes idle.
    camera_channel(c, "off", "video", device="/dev/video1", auto_restart=False)
    r = c.post("/api/start?channel=off", timeout=60)
    assert r.status in (200, 500), r.text
    app.wait_for_log(r"Video recording process for channel off finished: exit status 1", timeout=TIMEOUT)
    app.wait_for_log(r"ffmpeg \(off\): .*/dev/video1: No such device or address", timeout=TIMEOUT)
    wait_until(lambda: c.get("/api/status?channel=off").json()["is_recording"] is False, "idle channel", app)
    app.wait_for_log(r"ERROR: Video file not found: .*recordings/off/", timeout=TIMEOUT)
    assert c.get("/api/debug/state?channel=off").json()["db_state"] is False
    assert ffmpeg_pids(workdir) == []
    assert app.stop() == 0


def mix_body(**kw):
    body = {"channel_id": "channel1", "video_device": CAMERA, "width": 640, "height": 480, "framerate": 15,
            "bitrate": 1000, "audio_offset": 0, "auto_restart": False}
    body.update(kw)
    return body


def recording_audio_channel(c):
    save(c, {"channel_id": "channel1", "device": "default", "duration": 3600})
    r = c.post("/api/start?channel=channel1", timeout=60)
    assert r.status == 200, r.text


def recorded_call(tmp_path, app, matches):
    """The first ffmpeg call in the doubles' log that `matches`; the double writes it after its start."""
    path = tmp_path / "fakes.log"

    def calls():
        lines = path.read_text().splitlines() if path.exists() else []
        return [l for l in lines if l.startswith("ffmpeg ") and matches(l)]

    wait_until(calls, "the ffmpeg call in the doubles' log", app)
    return calls()[0]


def test_mix_beside_a_recording_channel(sonarch, workdir, env, tmp_path, leftovers):
    app, c = start_logged_in(sonarch, env=env)
    recording_audio_channel(c)
    assert c.get("/api/video/mix/status?channel=channel1").json() == {"active": False}

    r = c.post("/api/video/mix/start", mix_body(audio_offset=250))
    assert (r.status, r.json()) == (200, {"status": "started"})
    status = c.get("/api/video/mix/status?channel=channel1")
    assert list(status.json()) == ["active", "height", "output_file", "start_time", "width"]
    body = status.json()
    assert (body["active"], body["width"], body["height"]) == (True, 640, 480)
    assert re.fullmatch(r"\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d+)?_mixed\.mp4", body["output_file"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?([+-]\d\d:\d\d|Z)", body["start_time"])
    mix = workdir / "recordings" / "channel1" / "videos" / body["output_file"]
    rel = "recordings/channel1/videos/" + body["output_file"]  # the channel's directory as the registry has it
    app.wait_for_log(r"Starting video mix: " + re.escape(rel))
    assert recorded_call(tmp_path, app, lambda l: "_mixed.mp4" in l) == (
        "ffmpeg -f v4l2 -input_format mjpeg -framerate 15 -video_size 640x480 -i /dev/video0 -f pulse -i default "
        f"-af adelay=250|250 -c:v libx264 -b:v 1000k -c:a aac -b:a 128k -preset ultrafast -n {rel}")

    again = c.post("/api/video/mix/start", mix_body())
    assert (again.status, again.json()) == (500, error_envelope("video mix already active"))
    wait_until(lambda: mix.exists() and mix.stat().st_size > 20000, "mix file growing", app)
    time.sleep(2)

    r = c.post("/api/video/mix/stop", {"channel_id": "channel1"}, timeout=60)
    assert (r.status, r.json()) == (200, {"status": "stopped"})
    assert c.get("/api/video/mix/status?channel=channel1").json() == {"active": False}
    info = probe(mix)
    assert info["video"] == ("h264", 640, 480) and info["audio"] == "aac" and info["duration"] > 1
    assert audio_level(mix) > 1000, "the PulseAudio sine"
    assert c.get("/api/status?channel=channel1").json()["is_recording"] is True, "the channel records on"
    r = c.post("/api/video/mix/stop", {"channel_id": "channel1"})
    assert (r.status, r.json()) == (500, error_envelope("no active mix"))
    video_msgs = messages(workdir, "VIDEO")
    assert video_msgs == ["Синхронная запись запущена | Канал: channel1",
                          "Синхронная запись остановлена | Канал: channel1"]

    # Without an offset there is no filter; SIGTERM mid-mix leaves a playable file and exit 0.
    r = c.post("/api/video/mix/start", mix_body())
    assert r.status == 200, r.text
    name = c.get("/api/video/mix/status?channel=channel1").json()["output_file"]
    second = workdir / "recordings" / "channel1" / "videos" / name
    assert second != mix
    assert "-af" not in recorded_call(tmp_path, app, lambda l: l.endswith(name)).split()
    wait_until(lambda: second.exists() and second.stat().st_size > 20000, "second mix file growing", app)
    time.sleep(2)
    assert app.stop() == 0
    assert ffmpeg_pids(workdir) == []
    info = probe(second)
    assert info["video"] == ("h264", 640, 480) and info["audio"] == "aac"
    assert messages(workdir, "VIDEO")[-1] == "Синхронная запись остановлена | Канал: channel1"
    assert "Stopping video mix on channel channel1" in app.lines()


def test_mix_endpoint_failures(sonarch, workdir, env, leftovers):
    app, c = start_logged_in(sonarch, env=env)
    save(c, {"channel_id": "idle", "device": "default"})
    anon = Client()
    assert anon.post("/api/video/mix/start", mix_body()).status == 401
    assert anon.get("/api/video/mix/status?channel=channel1").status == 401

    table = [
        ("GET", "/api/video/mix/status", None, 400, "Channel ID required"),
        ("POST", "/api/video/mix/start", "{not json", 400, "Invalid request body"),
        ("POST", "/api/video/mix/start", mix_body(width="640"), 400, "Invalid request body"),
        ("POST", "/api/video/mix/start", mix_body(framerate=1.5), 400, "Invalid request body"),
        ("POST", "/api/video/mix/start", mix_body(width=2 ** 40), 400, "Invalid request body"),
        ("POST", "/api/video/mix/start", mix_body(auto_restart="yes"), 400, "Invalid request body"),
        ("POST", "/api/video/mix/start", mix_body(channel_id="nope"), 404, "Channel not found"),
        ("POST", "/api/video/mix/start", mix_body(channel_id="idle"), 400, "Audio recording is not active"),
        ("POST", "/api/video/mix/stop", "[1", 400, "Invalid request body"),
        ("POST", "/api/video/mix/stop", {"channel_id": 5}, 400, "Invalid request body"),
        ("POST", "/api/video/mix/stop", {"channel_id": "idle"}, 500, "no active mix"),
    ]
    for method, path, body, status, text in table:
        r = c.request(method, path, body)
        assert (r.status, r.json()) == (status, error_envelope(text)), (method, path, body)

    recording_audio_channel(c)
    # The device becomes ffmpeg's input: only a camera's form passes, after the checks above.
    for device in ("", "/etc/passwd", "-i", "/dev/video0 -y", "/dev/../etc/shadow"):
        r = c.post("/api/video/mix/start", mix_body(video_device=device))
        assert (r.status, r.json()) == (400, error_envelope("Invalid video device")), device
    r = c.post("/api/video/mix/start", mix_body(channel_id="idle", video_device="/etc/passwd"))
    assert (r.status, r.json()) == (400, error_envelope("Audio recording is not active"))
    assert messages(workdir, "VIDEO") == []

    # Every method is taken. A mix whose ffmpeg dies (an unplugged camera) stays entered until stopped.
    r = c.request("PUT", "/api/video/mix/start", mix_body(video_device="/dev/video1"))
    assert (r.status, r.json()) == (200, {"status": "started"})
    wait_until(lambda: ffmpeg_pids(workdir) == [], "the mix's ffmpeg ending", app)
    assert c.request("DELETE", "/api/video/mix/status?channel=channel1").json()["active"] is True
    r = c.post("/api/video/mix/start", mix_body())
    assert (r.status, r.json()) == (500, error_envelope("video mix already active"))
    r = c.request("GET", "/api/video/mix/stop", {"channel_id": "channel1"})
    assert (r.status, r.json()) == (200, {"status": "stopped"})
    assert c.get("/api/video/mix/status?channel=channel1").json() == {"active": False}
    assert app.stop() == 0


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wav_header_sizes(path):
    """(RIFF size, data offset, data size) of a PCM WAV as arecord writes it."""
    import struct
    data = open(path, "rb").read(4096)
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"data":
            return struct.unpack("<I", data[4:8])[0], pos + 8, size
        pos += 8 + size + (size & 1)
    pytest.fail(f"{path}: no data chunk")


def test_a_killed_appliance_leaves_files_that_play_to_their_length(sonarch, workdir, env, leftovers):
    """SIGKILL while an audio and a video channel record: the capture programs get one SIGTERM from the
    capture guard and complete their files themselves (the MP4 plays to the recorded time, the WAV holds
    its sizes), nothing of the appliance is left running, and the next start completes the rows and hands
    the files to the uploader, which queues them (its server does not answer)."""
    app, c = start_logged_in(sonarch, env=env)
    save(c, {"channel_id": "cam", "channel_type": "video", "video_device": CAMERA, "duration": 3600,
             "auto_restart": False, "smb_folder": "cam"})
    save(c, {"channel_id": "mic", "channel_type": "audio", "device": "default", "duration": 3600,
             "sample_rate": 8000, "channels": 1, "format": "economy", "auto_restart": False, "smb_folder": "mic"})
    started = {}
    for cid in ("cam", "mic"):
        started[cid] = time.monotonic()
        r = c.post(f"/api/start?channel={cid}", timeout=60)
        assert r.status == 200, r.text

    def live(cid):
        return [r for r in rows(app, cid) if r["status"] == "recording"]

    wait_until(lambda: all(live(cid) and os.path.exists(workdir / live(cid)[0]["file_path"])
                           and os.path.getsize(workdir / live(cid)[0]["file_path"]) > 20000
                           for cid in ("cam", "mic")), "both files under way", app)
    time.sleep(3)
    files = {cid: workdir / live(cid)[0]["file_path"] for cid in ("cam", "mic")}
    ids = {cid: live(cid)[0]["id"] for cid in ("cam", "mic")}
    stored = {cid: live(cid)[0]["file_path"] for cid in ("cam", "mic")}
    captures = ffmpeg_pids(workdir) + program_pids("arecord", workdir)
    assert len(captures) == 2, captures
    # The capture guard: a copy of the appliance among its children.
    binary = os.path.realpath(os.environ["SONARCH_BINARY"])
    children = [int(k) for t in os.listdir(f"/proc/{app.proc.pid}/task")
                for k in open(f"/proc/{app.proc.pid}/task/{t}/children").read().split()]
    guards = [k for k in children if os.path.realpath(f"/proc/{k}/exe") == binary]
    assert len(guards) == 1, (children, guards)

    killed = time.monotonic()
    app.kill()  # SIGKILL: no shutdown runs

    def running(pid):
        try:
            return not open(f"/proc/{pid}/stat").read().rsplit(") ", 1)[1].startswith("Z")
        except OSError:
            return False

    deadline = time.monotonic() + 30
    while any(running(pid) for pid in captures + guards):
        assert time.monotonic() < deadline, "capture programs or the guard still running 30 s after the appliance died"
        time.sleep(0.1)

    # Both programs completed their files themselves, before any start-up repair.
    cam = probe(files["cam"])
    assert cam["video"] is not None, cam
    assert killed - started["cam"] - 4 < cam["duration"] <= killed - started["cam"] + 1, (cam, killed - started["cam"])
    riff, offset, data = wav_header_sizes(files["mic"])
    size = os.path.getsize(files["mic"])
    assert (riff, data) == (size - 8, size - offset), "arecord wrote the WAV's sizes"

    # The uploader on at the next start, against a server that is not there: every file is queued.
    with sqlite3.connect(workdir / "data" / "sonarch.db") as conn:
        for key, value in {"smb_enabled": "true", "smb_server": "127.0.0.1", "smb_port": str(free_port()),
                           "smb_share": "rec", "smb_username": "u", "smb_password": "p"}.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, value))
    app2, _ = start_logged_in(sonarch, env=env)
    for cid in ("cam", "mic"):
        app2.wait_for_log(re.escape(f"File added to retry queue: {stored[cid]} -> {cid}/{files[cid].name}"), timeout=60)
    lines = app2.lines()
    restored = next(i for i, line in enumerate(lines) if line.startswith("=== Восстановление состояния каналов"))
    completed = [i for i, line in enumerate(lines) if line.startswith("Interrupted recording completed: ")]
    assert len(completed) == 2 and max(completed) < restored, "completed before any channel resumes"

    for cid in ("cam", "mic"):
        row = next(r for r in rows(app2, cid) if r["id"] == ids[cid])
        assert row["status"] == "completed", row
        assert row["size"] == os.path.getsize(files[cid]), row
    mic = next(r for r in rows(app2, "mic") if r["id"] == ids["mic"])
    riff, offset, data = wav_header_sizes(files["mic"])
    size = os.path.getsize(files["mic"])
    assert (riff, data) == (size - 8, size - offset), "the WAV's header holds the file's sizes"
    with wave.open(str(files["mic"])) as w:
        assert w.getnframes() == data and w.getframerate() == 8000
    assert mic["duration"] == round(data / 8000), mic
    assert mic["duration"] >= 3
    assert probe(files["cam"])["duration"] == cam["duration"]
    assert any(f"ЗАВЕРШЕНА | Канал: mic | Файл: {files['mic'].name}" in m for m in messages(workdir, "RECORDING"))
