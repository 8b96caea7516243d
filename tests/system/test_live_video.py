"""The live video stream on the real binary with the camera stand-in: the suite runs in a private /dev
holding /dev/video0 and /dev/video1 (ns/test_live_video.sh); the ffmpeg double turns the listed camera
/dev/video0 into a paced test picture for the real ffmpeg, and /dev/video1 fails like an unplugged
camera (the real v4l2-ctl cannot open it either, so it offers no MJPEG)."""

import os
import socket
import sqlite3
import threading

import pytest

from harness import FAKES_DIR, Client, error_envelope, start_logged_in
from livestream import StreamClient, children, error_reply, path_without, wait_children, wait_none

CAMERA = "/dev/video0"


@pytest.fixture
def live(sonarch):
    def start(path=None):
        env = {"SONARCH_FAKE_CAMERAS": CAMERA}
        if path:
            env["PATH"] = path
        return start_logged_in(sonarch, env=env)
    return start


def save(client, cid, **fields):
    r = client.post("/api/channels", dict(fields, channel_id=cid))
    assert r.status == 200, r.text


def ffmpeg_calls(tmp_path):
    log = tmp_path / "fakes.log"
    return [l for l in log.read_text().splitlines() if l.startswith("ffmpeg ")] if log.exists() else []


def read_boxes(stream, names, limit=4 << 20):
    """Reads until every MP4 box type in `names` has been seen at the top level; returns the bytes."""
    data = b""
    while len(data) < limit:
        piece = stream.read_some()
        if not piece:
            break
        data += piece
        seen, off = set(), 0
        while off + 8 <= len(data):
            size = int.from_bytes(data[off:off + 4], "big")
            seen.add(data[off + 4:off + 8])
            if size < 8:
                break
            off += size
        if names <= seen:
            return data, seen
    raise AssertionError(f"boxes {names} not all seen in {len(data)} bytes")


def test_reply_table_and_head(live, tmp_path):
    app, c = live()
    save(c, "cam", channel_type="video", video_device=CAMERA)
    save(c, "nocam", channel_type="video", video_device="")
    cases = [
        ("POST", "/api/video-stream?channel=cam", 405, None),
        ("GET", "/api/video-stream", 400, "Channel ID required"),
        ("GET", "/api/video-stream?channel=", 400, "Channel ID required"),
        ("GET", "/api/video-stream?channel=nope", 404, "Channel not found"),
        ("GET", "/api/video-stream?channel=channel1", 400, "Channel does not support video"),
        ("HEAD", "/api/video-stream?channel=channel1", 400, None),
        ("GET", "/api/video-stream?channel=nocam", 400, "Video device not configured"),
    ]
    for method, path, status, message in cases:
        r = c.request(method, path)
        assert r.status == status, (method, path, r.text)
        if message:
            assert r.json() == error_envelope(message), (method, path)
    r = c.request("POST", "/api/video-stream?channel=cam")
    assert r.text == "Method not allowed\n"
    assert Client().get("/api/video-stream?channel=cam").status == 401

    r = c.request("HEAD", "/api/video-stream?channel=cam")
    assert (r.status, r.header("Content-Type"), r.body) == (200, "video/mp4", b"")
    assert ffmpeg_calls(tmp_path) == []  # HEAD asks the camera (v4l2-ctl) but starts no ffmpeg
    assert "v4l2-ctl -d /dev/video0 --list-formats-ext" in (tmp_path / "fakes.log").read_text()
    assert app.stop() == 0


def test_stream_boxes_mjpeg_question_and_disconnect(live, tmp_path):
    app, c = live()
    # Created at run time with a camera set: streams as "usb" without a restart.
    save(c, "cam", channel_type="video", video_device=CAMERA, video_framerate=25, video_resolution="320x240")
    s = StreamClient("/api/video-stream?channel=cam", c.cookie)
    assert s.status == 200
    assert s.header("Content-Type") == "video/mp4"
    assert s.header("Cache-Control") == "no-cache, no-store, must-revalidate"
    assert s.header("Access-Control-Allow-Origin") == "*"
    assert s.header("Content-Length") is None
    data, seen = read_boxes(s, {b"ftyp", b"moov", b"moof"})
    assert data[4:8] == b"ftyp"
    assert {b"ftyp", b"moov", b"moof", b"mdat"} <= seen
    wait_children(app.proc.pid, "ffmpeg", 1)
    s.close()
    app.wait_for_log("Video stream client disconnected for channel cam")
    app.wait_for_log("Video stream ended for channel cam")
    wait_none(app.proc.pid, "ffmpeg")

    # The camera offers MJPEG: "-input_format mjpeg" comes before "-framerate".
    want = ("Video stream command: ffmpeg [-f v4l2 -input_format mjpeg -framerate 25 -video_size 320x240 "
            "-i /dev/video0 -f mp4 -movflags frag_keyframe+empty_moov -c:v libx264 -preset ultrafast "
            "-tune zerolatency -crf 30 -pix_fmt yuv420p -g 60 -b:v 800k -]")
    assert want in app.lines()
    # The stream never touched the recording.
    assert c.get("/api/status?channel=cam").json()["is_recording"] is False
    assert app.stop() == 0


def test_unplugged_camera_defaults_and_stored_devices(live, workdir, tmp_path):
    app, c = live()
    save(c, "gone", channel_type="both", video_device="/dev/video1")
    # No MJPEG from a camera the real v4l2-ctl cannot open; ffmpeg fails at once and the reply ends
    # empty, its status 200.
    s = StreamClient("/api/video-stream?channel=gone", c.cookie)
    assert s.status == 200
    assert s.read_to_end() == b""
    app.wait_for_log("Video stream read error: EOF")
    app.wait_for_log("Video stream ended for channel gone")
    assert ("Video stream command: ffmpeg [-f v4l2 -framerate 30 -video_size 1280x720 -i /dev/video1 -f mp4 "
            "-movflags frag_keyframe+empty_moov -c:v libx264 -preset ultrafast -tune zerolatency -crf 30 "
            "-pix_fmt yuv420p -g 60 -b:v 800k -]") in app.lines()
    assert any(l.startswith("ffmpeg stream: ") for l in app.lines())
    wait_none(app.proc.pid, "ffmpeg")
    assert app.stop() == 0

    # Stored values the save endpoint would not give: frame rate 0 and no resolution take the stream's
    # defaults; a device path outside /dev/video* is refused before anything runs.
    db = sqlite3.connect(str(workdir / "data" / "sonarch.db"))
    db.execute("UPDATE channels SET video_framerate = 0, video_resolution = '', video_device = ? "
               "WHERE id = 'gone'", (CAMERA,))
    db.execute("UPDATE channels SET channel_type = 'video', video_device = '/etc/passwd' WHERE id = 'channel2'")
    db.commit()
    db.close()
    (tmp_path / "fakes.log").write_text("")
    app, c = live()
    for method in ("GET", "HEAD"):
        r = c.request(method, "/api/video-stream?channel=channel2")
        assert r.status == 400
    assert c.get("/api/video-stream?channel=channel2").json() == error_envelope("Invalid video device")
    assert "/etc/passwd" not in (tmp_path / "fakes.log").read_text()
    s = StreamClient("/api/video-stream?channel=gone", c.cookie)
    read_boxes(s, {b"ftyp", b"moov"})
    s.close()
    app.wait_for_log("Video stream ended for channel gone")
    assert any("-framerate 15 -video_size 640x480 -i /dev/video0" in l for l in ffmpeg_calls(tmp_path))
    wait_none(app.proc.pid, "ffmpeg")
    assert app.stop() == 0


def test_audio_and_video_streams_share_one_bound(live):
    app, c = live()
    save(c, "cam", channel_type="video", video_device=CAMERA, video_framerate=10, video_resolution="160x120")
    save(c, "mic", channel_type="audio", device="null", sample_rate=8000, channels=1)
    busy = error_envelope("Too many live streams, try again later")
    held = []

    def drain(s):
        try:
            while s.read_some():
                pass
        except (OSError, EOFError):
            pass

    def open_stream(path, source):
        s = StreamClient(path, c.cookie, source=source)
        if s.status == 200:
            held.append(s)
            if "video" in path:
                threading.Thread(target=drain, args=(s,), daemon=True).start()
        return s

    try:
        assert [open_stream("/api/video-stream?channel=cam", "127.0.0.1").status for _ in range(4)] == [200] * 4
        wait_children(app.proc.pid, "ffmpeg", 4)
        # The fifth from that address is refused whichever kind it is.
        s = open_stream("/api/live-stream?channel=mic", "127.0.0.1")
        assert (s.status, error_reply(s)) == (503, busy)
        assert [open_stream("/api/live-stream?channel=mic", "127.0.0.2").status for _ in range(4)] == [200] * 4
        wait_children(app.proc.pid, "arecord", 4)
        # Eight in all: a new address gets neither kind, and nothing is started for it.
        for path in ("/api/video-stream?channel=cam", "/api/live-stream?channel=mic"):
            s = open_stream(path, "127.0.0.3")
            assert (s.status, error_reply(s)) == (503, busy), path
        assert len(children(app.proc.pid, "ffmpeg")) == 4 and len(children(app.proc.pid, "arecord")) == 4
        assert "Video stream refused for channel cam: Too many live streams, try again later" in app.lines()
        # HEAD starts nothing and needs no slot.
        assert c.request("HEAD", "/api/video-stream?channel=cam").status == 200
    finally:
        for s in held:
            s.sock.shutdown(socket.SHUT_RDWR)
            s.close()
    wait_none(app.proc.pid, "ffmpeg")
    wait_none(app.proc.pid, "arecord")
    assert app.stop() == 0


def test_a_missing_ffmpeg_answers_500_with_the_failure(live, tmp_path):
    search = path_without(f"{FAKES_DIR}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}",
                          {"ffmpeg"}, tmp_path / "path")
    app, c = live(path=search)
    save(c, "cam", channel_type="video", video_device=CAMERA)
    want = error_envelope('exec: "ffmpeg": executable file not found in $PATH')
    # More failed starts than there are stream slots: each gives its slot back.
    for _ in range(10):
        r = c.get("/api/video-stream?channel=cam")
        assert (r.status, r.json()) == (500, want)
    assert app.lines().count('Error starting ffmpeg: exec: "ffmpeg": executable file not found in $PATH') == 10
    assert "Video stream ended for channel cam" not in app.stderr()
    assert c.get("/api/status").status == 200
    assert app.stop() == 0
    assert "runtime error" not in app.stderr() and "AddressSanitizer" not in app.stderr()
