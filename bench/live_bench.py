#!/usr/bin/python3
"""Benchmarks of the live streams on the real binary.

1. Live audio: 8 streams of one 16000 Hz mono channel through /api/live-stream for 60 s, against 8
   arecord processes run directly with the same arguments into pipes (one after the other, same
   PulseAudio sine source). Per stream: the time to the first sample bytes (goal: at most direct + 50 ms),
   the bytes per second (goal: within 1 % of direct), and the appliance's own CPU time per stream
   (its process alone, children excluded) against one direct arecord's CPU time (goal: at most 0.5x).
2. Live video: the time to the first "moof" box through /api/video-stream against the same ffmpeg
   command into a pipe (goal: at most direct + 100 ms), median of 5 each.

Needs the camera stand-in and a private network: run as root with the fakes first on PATH inside
tests/system/camera_dev.sh, for example
  sh tests/system/camera_dev.sh /usr/bin/python3 bench/live_bench.py build-rel/src/sonarch
A release build gives the figures that matter (the sanitizer build is several times slower).
"""

import json
import os
import pathlib
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
FAKES = ROOT / "tests" / "fakes"
PASSWORD = "bench-admin-pw"
# The appliance serves at most 4 live streams per client address and 8 in all: 8 streams from two
# addresses (127.0.0.1 and 127.0.0.2, both on the namespace's loopback).
STREAMS = 8
PER_ADDRESS = 4
SECONDS = 60
RATE, CHANNELS = 16000, 1
ARECORD = ["arecord", "-D", "default", "-r", str(RATE), "-c", str(CHANNELS), "-f", "S16_LE", "-t", "raw", "-"]
CAMERA = "/dev/video0"
VIDEO_RUNS = 5
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime, children not included


def start_pulse(runtime):
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), HOME=str(runtime))
    subprocess.run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                    "--load=module-null-sink sink_name=nullsink", "--load=module-native-protocol-unix"],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.1)
    subprocess.run(["pactl", "load-module", "module-sine-source", "source_name=sine", f"rate={RATE}"], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["pactl", "set-default-source", "sine"], env=env, check=True)
    return env


def stop_pulse(runtime):
    try:
        os.kill(int((runtime / "pulse" / "pid").read_text()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


class Dechunker:
    """The body of a chunked HTTP reply, fed piece by piece (the status line and headers first)."""

    def __init__(self):
        self.raw = b""
        self.in_body = False
        self.left = 0  # payload bytes left in the current chunk; -1: its trailing CRLF is due

    def feed(self, data):
        self.raw += data
        out = b""
        if not self.in_body:
            if b"\r\n\r\n" not in self.raw:
                return out
            self.raw = self.raw.split(b"\r\n\r\n", 1)[1]
            self.in_body = True
        while True:
            if self.left > 0:
                take = self.raw[:self.left]
                out += take
                self.raw = self.raw[len(take):]
                self.left -= len(take)
                if self.left:
                    return out
                self.left = -1
            if self.left == -1:
                if len(self.raw) < 2:
                    return out
                self.raw = self.raw[2:]
                self.left = 0
            if b"\r\n" not in self.raw:
                return out
            size_line, self.raw = self.raw.split(b"\r\n", 1)
            self.left = int(size_line.split(b";")[0], 16)
            if self.left == 0:
                return out


class Reader:
    """Reads many sources at once (pipes, or sockets carrying a chunked reply); per source the time to
    the first body byte after `skip` bytes, and the byte count."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.state = {}

    def add(self, key, fileobj, started, skip):
        self.state[key] = {"started": started, "skip": skip, "first": None, "bytes": 0,
                           "http": Dechunker() if isinstance(fileobj, socket.socket) else None}
        self.sel.register(fileobj, selectors.EVENT_READ, key)

    def run(self, until):
        while time.monotonic() < until:
            for k, _ in self.sel.select(timeout=0.2):
                f = k.fileobj
                data = f.recv(65536) if isinstance(f, socket.socket) else os.read(f.fileno(), 65536)
                s = self.state[k.data]
                if not data:
                    self.sel.unregister(f)
                    continue
                now = time.monotonic()
                if s["http"]:
                    data = s["http"].feed(data)
                n = len(data)
                if s["skip"]:
                    take = min(s["skip"], n)
                    s["skip"] -= take
                    n -= take
                if n and s["first"] is None:
                    s["first"] = now - s["started"]
                s["bytes"] += n
        return self.state


def login():
    s = socket.create_connection(("127.0.0.1", 80))
    body = json.dumps({"username": "admin", "password": PASSWORD}).encode()
    s.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
              b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    for line in reply.split(b"\r\n"):
        if line.lower().startswith(b"set-cookie:"):
            return line.split(b":", 1)[1].split(b";")[0].strip().decode()
    sys.exit("login failed:\n" + reply.decode(errors="replace"))


def post(path, cookie, payload):
    s = socket.create_connection(("127.0.0.1", 80))
    body = json.dumps(payload).encode()
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\nContent-Type: application/json\r\n"
              f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
    while s.recv(65536):
        pass
    s.close()


def open_stream(path, cookie, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", 80), source_address=(source, 0))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\n\r\n".encode())
    return s


def stream_first_moof(sock, started, limit=8 << 20):
    """Seconds until the first "moof" box appears in the body of the chunked reply on `sock`."""
    d = Dechunker()
    body = b""
    while len(body) < limit:
        data = sock.recv(65536)
        if not data:
            break
        body += d.feed(data)
        if b"moof" in body:
            return time.monotonic() - started
    raise RuntimeError("no moof in the stream")


def pipe_first_moof(argv, env):
    started = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    body = b""
    try:
        while b"moof" not in body:
            data = os.read(p.stdout.fileno(), 65536)
            if not data:
                raise RuntimeError("ffmpeg ended before its first moof")
            body += data
        return time.monotonic() - started
    finally:
        p.kill()
        p.wait()


def audio_direct(env):
    reader = Reader()
    procs = []
    for i in range(STREAMS):
        started = time.monotonic()
        p = subprocess.Popen(ARECORD, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        procs.append(p)
        reader.add(i, p.stdout, started, 0)
    end = time.monotonic() + SECONDS
    state = reader.run(end)
    cpu = [cpu_seconds(p.pid) for p in procs]
    for p in procs:
        p.kill()
        p.wait()
    return state, cpu


def audio_appliance(app, cookie):
    reader = Reader()
    socks = []
    cpu0 = cpu_seconds(app.pid)
    for i in range(STREAMS):
        started = time.monotonic()
        s = open_stream("/api/live-stream?channel=bench", cookie, source=f"127.0.0.{1 + i // PER_ADDRESS}")
        socks.append(s)
        reader.add(i, s, started, 44)
    end = time.monotonic() + SECONDS
    state = reader.run(end)
    own = cpu_seconds(app.pid) - cpu0
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    st = f.read()
            except OSError:
                continue
            if "(arecord)" in st and int(st.rsplit(")", 1)[1].split()[1]) == app.pid:
                children.append(cpu_seconds(int(entry)))
    for s in socks:
        s.close()
    return state, own, children


def rates(state):
    out = []
    for s in state.values():
        if s["first"] is None:
            continue
        # Bytes after the first sample, over the time since it came (the run ends for every stream at once).
        out.append(s["bytes"] / max(1e-6, SECONDS - s["first"]))
    return out


def main():
    binary = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build-rel/src/sonarch").resolve()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="sonarch-live-bench-"))
    runtime = tmp / "xdg"
    runtime.mkdir(mode=0o700)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    env = start_pulse(runtime)
    env["PATH"] = f"{FAKES}:{env['PATH']}"
    env["SONARCH_FAKE_CAMERAS"] = CAMERA
    app = None
    try:
        print(f"live audio: {STREAMS} streams, {RATE} Hz mono, {SECONDS} s each run")
        d_state, d_cpu = audio_direct(env)

        work = tmp / "work"
        work.mkdir()
        app_env = dict(env, SONARCH_ADMIN_PASSWORD=PASSWORD, LANG="C.UTF-8")
        log = open(tmp / "stderr.log", "wb")
        app = subprocess.Popen([str(binary)], cwd=work, env=app_env, stdout=log, stderr=log)
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", 80), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.1)
        cookie = login()
        post("/api/channels", cookie, {"channel_id": "bench", "device": "default", "sample_rate": RATE,
                                       "channels": CHANNELS})
        post("/api/channels", cookie, {"channel_id": "cam", "channel_type": "video", "video_device": CAMERA,
                                       "video_resolution": "640x480", "video_framerate": 30})
        a_state, a_own, a_children = audio_appliance(app, cookie)

        d_first = [s["first"] * 1000 for s in d_state.values() if s["first"] is not None]
        a_first = [s["first"] * 1000 for s in a_state.values() if s["first"] is not None]
        d_rate, a_rate = rates(d_state), rates(a_state)
        print(f"  first sample bytes, median (max): direct {statistics.median(d_first):.0f} ms "
              f"({max(d_first):.0f}), through the appliance {statistics.median(a_first):.0f} ms ({max(a_first):.0f});"
              f" difference {statistics.median(a_first) - statistics.median(d_first):+.0f} ms (goal <= +50)")
        dr, ar = statistics.mean(d_rate), statistics.mean(a_rate)
        print(f"  bytes per second, mean: direct {dr:.0f}, through the appliance {ar:.0f}: "
              f"{100 * (ar - dr) / dr:+.2f} % (goal within 1 %); streams with samples {len(a_rate)}/{STREAMS}")
        per_direct = statistics.mean(d_cpu)
        per_stream = a_own / STREAMS
        cpu_ratio = per_stream / per_direct if per_direct else float("inf")
        print(f"  CPU per stream over {SECONDS} s: the appliance's own {per_stream * 1000:.0f} ms, one direct arecord "
              f"{per_direct * 1000:.0f} ms (range {min(d_cpu) * 1000:.0f}-{max(d_cpu) * 1000:.0f}): {cpu_ratio:.2f}x "
              f"(goal <= 0.5x: {'met' if cpu_ratio <= 0.5 else 'MISSED'});"
              f" the appliance's arecords {statistics.mean(a_children) * 1000 if a_children else 0:.0f} ms each")

        print(f"live video: first moof, {VIDEO_RUNS} runs each")
        argv = ["ffmpeg", "-f", "v4l2", "-input_format", "mjpeg", "-framerate", "30", "-video_size", "640x480",
                "-i", CAMERA, "-f", "mp4", "-movflags", "frag_keyframe+empty_moov", "-c:v", "libx264", "-preset",
                "ultrafast", "-tune", "zerolatency", "-crf", "30", "-pix_fmt", "yuv420p", "-g", "60", "-b:v", "800k",
                "-"]
        direct, through = [], []
        for _ in range(VIDEO_RUNS):
            direct.append(pipe_first_moof(argv, env) * 1000)
            started = time.monotonic()
            s = open_stream("/api/video-stream?channel=cam", cookie)
            through.append(stream_first_moof(s, started) * 1000)
            s.close()
            time.sleep(0.5)
        dm, tm = statistics.median(direct), statistics.median(through)
        print(f"  direct into a pipe {dm:.0f} ms, through /api/video-stream {tm:.0f} ms: {tm - dm:+.0f} ms "
              f"(goal <= +100; the appliance's time includes the camera question, v4l2-ctl)")
    finally:
        if app:
            app.send_signal(signal.SIGTERM)
            try:
                app.wait(60)
            except subprocess.TimeoutExpired:
                app.kill()
        stop_pulse(runtime)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
