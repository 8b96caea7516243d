"""The live audio stream on the real binary: real arecord capturing the paced sine of a PulseAudio daemon
of the test's own; clients that hang up, hang up while the program is stopped, or stop reading."""

import os
import signal
import socket
import sqlite3
import struct
import threading
import time

import pytest

from harness import FAKES_DIR, Client, error_envelope, start_logged_in, wait_until
from livestream import StreamClient, children, error_reply, path_without, wait_children, wait_none


def wav_header(rate, channels):
    block = channels * 2
    return (b"RIFF" + struct.pack("<I", 0) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, 16) + b"data" +
            struct.pack("<I", 0xFFFFFFFF))


def save_channel(client, cid, rate, channels, device=""):
    r = client.post("/api/channels", {"channel_id": cid, "device": device, "sample_rate": rate,
                                      "channels": channels})
    assert r.status == 200, r.text


@pytest.fixture
def live(sonarch, pulse):
    def start(timings=None, path=None):
        env = {"XDG_RUNTIME_DIR": pulse.env["XDG_RUNTIME_DIR"]}
        if timings:
            env["SONARCH_TEST_TIMINGS"] = timings
        if path:
            env["PATH"] = path
        return start_logged_in(sonarch, env=env)
    return start


def test_header_table_argv_and_samples_at_the_rate(live, tmp_path):
    app, c = live()
    save_channel(c, "mono8k", 8000, 1)
    save_channel(c, "st48k", 48000, 2)
    for cid, rate, channels, byte_rate in [("mono8k", 8000, 1, 16000), ("st48k", 48000, 2, 192000)]:
        s = StreamClient(f"/api/live-stream?channel={cid}", c.cookie)
        assert s.status == 200
        assert s.header("Content-Type") == "audio/wav"
        assert s.header("Cache-Control") == "no-cache, no-store, must-revalidate"
        assert s.header("Connection") == "keep-alive"
        assert s.header("Access-Control-Allow-Origin") == "*"
        assert s.header("Content-Length") is None
        head = s.read(44)
        assert head == wav_header(rate, channels)
        assert struct.unpack_from("<IH", head, 28) == (byte_rate, channels * 2)
        # The sine arrives in real time, in pieces of up to a second: over 8 s about one second of samples
        # per second (a wrong rate or channel count is off by 2x or more).
        s.read(byte_rate // 2)
        t0 = time.monotonic()
        got = len(s.read_for(8.0))
        elapsed = time.monotonic() - t0
        assert 0.6 * byte_rate * elapsed < got < 1.6 * byte_rate * elapsed, (cid, got, elapsed)
        samples = s.read(4000)
        assert any(b != 0 for b in samples), "silence instead of the sine"
        s.close()
        app.wait_for_log(f"Live stream client disconnected for channel {cid}")
        app.wait_for_log(f"Live stream ended for channel {cid}")
        wait_none(app.proc.pid, "arecord")
    lines = app.lines()
    assert "Starting live stream for channel mono8k from device default (8000 Hz, 1 ch)" in lines
    assert "Live stream command: arecord [-D default -r 8000 -c 1 -f S16_LE -t raw -]" in lines
    assert "Live stream command: arecord [-D default -r 48000 -c 2 -f S16_LE -t raw -]" in lines
    argv = (tmp_path / "fakes.log").read_text().splitlines()
    assert "arecord -D default -r 8000 -c 1 -f S16_LE -t raw -" in argv
    # The stream never touched the recording.
    assert c.get("/api/status?channel=mono8k").json()["is_recording"] is False
    assert app.stop() == 0


def test_refusals_and_stored_channels(live, workdir, tmp_path):
    app, c = live()
    r = c.post("/api/live-stream?channel=channel1")
    assert (r.status, r.text, r.header("Content-Type")) == (405, "Method not allowed\n", "text/plain; charset=utf-8")
    r = c.get("/api/live-stream?channel=nope")
    assert (r.status, r.json()) == (404, error_envelope("Channel not found"))
    r = Client().get("/api/live-stream?channel=channel1")
    assert r.status == 401
    assert app.stop() == 0

    # Channels stored before the checks existed, or with zeros: a device that would make arecord run a
    # command is refused before anything starts; zeros stream at 16000 Hz mono; "channel" defaults.
    db = sqlite3.connect(str(workdir / "data" / "sonarch.db"))
    db.execute("UPDATE channels SET device = ? WHERE id = 'channel2'", ('file:"|touch /tmp/pwned-live"',))
    db.execute("UPDATE channels SET device = '', sample_rate = 0, channels = 0 WHERE id = 'channel1'")
    db.commit()
    db.close()
    (tmp_path / "fakes.log").write_text("")
    app, c = live()
    r = c.get("/api/live-stream?channel=channel2")
    assert (r.status, r.json()) == (400, error_envelope("Invalid device name"))
    assert "-t raw" not in (tmp_path / "fakes.log").read_text()
    s = StreamClient("/api/live-stream", c.cookie)
    assert s.read(44) == wav_header(16000, 1)
    s.close()
    app.wait_for_log("Live stream ended for channel channel1")
    assert "Live stream command: arecord [-D default -r 16000 -c 1 -f S16_LE -t raw -]" in app.lines()
    wait_none(app.proc.pid, "arecord")
    assert app.stop() == 0


def test_hang_up_while_the_program_is_stopped_kills_it(live):
    app, c = live()
    save_channel(c, "mono8k", 8000, 1)
    s = StreamClient("/api/live-stream?channel=mono8k", c.cookie)
    s.read(44 + 8000)
    wait_children(app.proc.pid, "arecord", 1)
    (pid,) = children(app.proc.pid, "arecord")
    os.kill(pid, signal.SIGSTOP)  # it sends nothing from now on: only the hang-up can end the stream
    time.sleep(1)
    start = len(app.stderr())
    s.close()
    app.wait_for_log("Live stream client disconnected for channel mono8k", start=start, timeout=10)
    app.wait_for_log("Live stream ended for channel mono8k", start=start, timeout=10)
    wait_none(app.proc.pid, "arecord", timeout=10)
    assert app.stop() == 0


def test_client_that_stops_reading_ends_as_a_write_failure(live):
    app, c = live(timings="httpWriteTimeout=2000")
    save_channel(c, "st48k", 48000, 2)
    # Past the write time-out a reading client keeps streaming: no deadline for the whole reply.
    s = StreamClient("/api/live-stream?channel=st48k", c.cookie)
    assert len(s.read_for(7.0)) > 192000 * 3
    s.close()
    wait_none(app.proc.pid, "arecord")
    # A hang-up is the client leaving, never a write failure (even when a write meets the reset).
    assert "Live stream write error" not in app.stderr()

    # One that reads the header and then nothing: once the socket buffers are full, the write makes no
    # progress for the (injected) write time-out and the stream ends.
    start = len(app.stderr())
    idle = StreamClient("/api/live-stream?channel=st48k", c.cookie, rcvbuf=4096)
    idle.read(44)
    wait_children(app.proc.pid, "arecord", 1)  # started right after the header went out
    t0 = time.monotonic()
    # The stream's small send buffer fills in well under a second at 192 kB/s: the program is gone
    # within the write time-out plus the capture's own chunking, not after the kernel buffered minutes.
    wait_none(app.proc.pid, "arecord", timeout=120)
    stalled = time.monotonic() - t0
    m = app.wait_for_log(r"Live stream write error: ([^\n]*)", start=start, timeout=10)
    assert "i/o timeout" in m.group(1)
    app.wait_for_log("Live stream ended for channel st48k", start=start, timeout=10)
    print(f"a client that stopped reading held its arecord {stalled:.1f} s (write time-out 2 s)")
    assert stalled < 2 + 3, stalled
    idle.close()
    assert app.stop() == 0


BUSY = error_envelope("Too many live streams, try again later")


def test_four_streams_per_address_and_eight_in_all(live):
    app, c = live()
    save_channel(c, "mono8k", 8000, 1)
    path = "/api/live-stream?channel=mono8k"
    open_ = []  # (client, bytes received so far); each drained by a reader of its own, as a player does

    def drain(s, got):
        try:
            while piece := s.read_some():
                got[0] += len(piece)
        except (OSError, EOFError):
            pass

    def stream(source):
        s = StreamClient(path, c.cookie, source=source)
        if s.status == 200:
            assert s.read(44) == wav_header(8000, 1)
            got = [0]
            threading.Thread(target=drain, args=(s, got), daemon=True).start()
            open_.append((s, got))
        return s

    try:
        assert [stream("127.0.0.1").status for _ in range(4)] == [200] * 4
        refused = stream("127.0.0.1")
        assert (refused.status, error_reply(refused)) == (503, BUSY)
        wait_children(app.proc.pid, "arecord", 4)
        assert [stream("127.0.0.2").status for _ in range(4)] == [200] * 4
        wait_children(app.proc.pid, "arecord", 8)
        for source in ("127.0.0.2", "127.0.0.3"):  # its share taken; then every slot taken
            refused = stream(source)
            assert (refused.status, error_reply(refused)) == (503, BUSY), source
        assert len(children(app.proc.pid, "arecord")) == 8  # no program started for a refusal
        refusals = [line for line in app.lines() if line.startswith("Live stream refused")]
        assert refusals == ["Live stream refused for channel mono8k: Too many live streams, try again later"] * 3
        # A slot comes back when its stream ends.
        gone, _ = open_.pop(0)
        gone.sock.shutdown(socket.SHUT_RDWR)
        gone.close()
        wait_children(app.proc.pid, "arecord", 7)
        assert stream("127.0.0.3").status == 200
        wait_children(app.proc.pid, "arecord", 8)
        before = [got[0] for _, got in open_]
        time.sleep(2)
        grew = [got[0] - b for (_, got), b in zip(open_, before)]
        assert all(g >= 8000 for g in grew), grew  # every stream still flows
    finally:
        for s, _ in open_:
            s.sock.shutdown(socket.SHUT_RDWR)
            s.close()
    wait_none(app.proc.pid, "arecord")
    assert app.stop() == 0


def test_a_missing_arecord_ends_the_stream_after_its_header(live, tmp_path):
    search = path_without(f"{FAKES_DIR}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}",
                          {"arecord"}, tmp_path / "path")
    app, c = live(path=search)
    for _ in range(3):  # the path of a failed start runs again and again without harm
        mark = len(app.stderr())
        s = StreamClient("/api/live-stream?channel=channel1", c.cookie)
        assert s.status == 200 and s.header("Content-Type") == "audio/wav"
        header = s.read_to_end(timeout=10)  # the header, then the end of the reply
        assert len(header) == 44 and header.startswith(b"RIFF"), header
        m = app.wait_for_log(r"Error starting arecord: ([^\n]*)", start=mark, timeout=10)
        assert "arecord" in m.group(1) and "not found" in m.group(1), m.group(1)
        s.close()
    assert "Live stream ended for channel channel1" not in app.stderr()
    assert c.get("/api/status").status == 200
    assert app.stop() == 0
    assert "runtime error" not in app.stderr() and "AddressSanitizer" not in app.stderr()


def test_shutdown_waits_for_an_open_stream_then_kills_its_program(live):
    app, c = live(timings="shutdownGrace=3000")
    s = StreamClient("/api/live-stream?channel=channel1", c.cookie)
    s.read(44 + 1000)
    wait_children(app.proc.pid, "arecord", 1)
    (pid,) = children(app.proc.pid, "arecord")
    t0 = time.monotonic()
    assert app.stop() == 0
    assert time.monotonic() - t0 >= 2.5  # the grace ran out first
    assert "Server shutdown error" in app.stderr()
    wait_until(lambda: not _alive(pid), timeout=10, what="the stream's arecord to be gone")
    s.close()


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].split()[0] != "Z"
    except OSError:
        return False
