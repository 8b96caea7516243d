#!/usr/bin/python3
"""A day of recording, compressed: the real binary records four channels of short files from a paced
PulseAudio sine source, the SMB uploader sends every finished file to a real Samba on loopback, WebSocket
clients follow the status feed and a poller reads each channel's status and the channel list once a second.

Reports, every `--sample` seconds, the process's resident memory, threads and descriptors, and at the end:
  memory  -- growth of the resident memory after the warm-up (`--warmup` minutes) and its peak.
             Goal: at most 2 MB of growth over the 30 minutes after the first 5, at most 32 MB resident.
  readers -- the longest gap between two statuses of any WebSocket client, and the slowest answers of
             /api/status and /api/channels. Goal: statuses at most 1.5 s apart, /api/status within 100 ms.
  files   -- files on the share, rows marked uploaded, and files that stayed local.

Runs itself inside a private network namespace (root; the appliance listens on port 80). Usage:
  bench/day_soak.py path/to/sonarch [--minutes 40] [--sample 30] [--file-seconds 5] [--clients 20]
                    [--start api|restore] [--csv FILE] [--smaps]
--start api (the default) starts the channels through /api/start, so every file's start runs the device
test of the first start; restore lets start-up resume them from their stored state (no device test).
--smaps also prints, with each sample, the resident sizes of the largest anonymous mappings (where the
allocator's arenas show).
"""

import argparse
import asyncio
import http.client
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "system"))
from harness import wait_until as wait_for  # noqa: E402
from sambautil import SMB_PASSWORD, SMB_USER, Samba  # noqa: E402
from benchutil import stop_appliance, stop_pulse  # noqa: E402

PASSWORD = "bench-admin-pw"
CHANNELS = [f"channel{n}" for n in range(1, 5)]


def start_pulse(runtime):
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    subprocess.run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                    "--load=module-null-sink sink_name=nullsink", "--load=module-native-protocol-unix"],
                   env=env, check=True, capture_output=True)
    subprocess.run(["pactl", "load-module", "module-sine-source", "source_name=sine", "rate=8000"], env=env,
                   check=True, capture_output=True)
    subprocess.run(["pactl", "set-default-source", "sine"], env=env, check=True, capture_output=True)


def request(method, path, cookie=None, body=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"}
        if cookie:
            headers["Cookie"] = cookie
        conn.request(method, path, json.dumps(body) if body is not None else None, headers)
        r = conn.getresponse()
        return r.status, r.getheader("Set-Cookie"), r.read()
    finally:
        conn.close()


def login():
    deadline = time.monotonic() + 60
    while True:
        try:
            status, cookie, _ = request("POST", "/api/login", body={"username": "admin", "password": PASSWORD})
            if status == 200:
                return cookie.split(";")[0]
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("no login within 60s")
        time.sleep(0.2)


def configure(db, smb_port, seconds, restore):
    with sqlite3.connect(db) as conn:
        settings = {"smb_enabled": "true", "smb_server": "127.0.0.1", "smb_port": str(smb_port), "smb_share": "rec",
                    "smb_username": SMB_USER, "smb_password": SMB_PASSWORD, "smb_base_path": "archive"}
        for ch in CHANNELS:
            settings[f"channel_state_{ch}"] = "true" if restore else "false"
            conn.execute("INSERT OR REPLACE INTO channels (id, name, device, duration, sample_rate, channels, format, "
                         "auto_restart, smb_folder) VALUES (?, ?, 'default', ?, 8000, 1, 'economy', 1, ?)",
                         (ch, ch, seconds, ch))
        for key, value in settings.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, value))


def proc_status(pid):
    out = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        out[key] = value.split()[0] if value.split() else ""
    return out


def anon_mappings(pid, top=6):
    """Resident KiB of the largest anonymous mappings (heap, arenas, big buffers)."""
    found, cur = [], None
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        parts = line.split()
        if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
            name = parts[5] if len(parts) > 5 else "[anon]"
            cur = [name, 0, parts[0]]
            found.append(cur)
        elif parts[0] == "Rss:" and cur is not None:
            cur[1] = int(parts[1])
    anon = [m for m in found if m[0] in ("[anon]", "[heap]")]
    anon.sort(key=lambda m: -m[1])
    return len(anon), sum(m[1] for m in anon), anon[:top]


class Readers:
    """WebSocket clients of the status feed and a poller of the status endpoints, in one thread."""

    def __init__(self, cookie, clients):
        self.cookie, self.clients = cookie, clients
        self.gaps = []           # the longest gap of each client, seconds
        self.status_ms = []      # /api/status answer times
        self.channels_ms = []    # /api/channels answer times
        self.drops = 0           # connections the server ended
        self.stop = threading.Event()
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run()), daemon=True)

    async def client(self, n):
        # The server's read side ends 60 s after the last pong frame; an unsolicited pong every 20 s keeps
        # the connection, so the gaps measured are the feed's own. A dropped connection is counted and
        # made again (the time it takes is not a gap of the feed).
        ch = CHANNELS[n % len(CHANNELS)]
        worst = 0.0
        while not self.stop.is_set():
            try:
                async with websockets.connect(f"ws://127.0.0.1/ws?channel={ch}",
                                              extra_headers={"Cookie": self.cookie}, max_size=None,
                                              ping_interval=None) as ws:
                    last, pong = None, time.monotonic()
                    while not self.stop.is_set():
                        if time.monotonic() - pong > 20:
                            await ws.pong()
                            pong = time.monotonic()
                        try:
                            msg = json.loads(await asyncio.wait_for(ws.recv(), 2))
                        except asyncio.TimeoutError:
                            continue
                        if msg.get("type") != "status":
                            continue
                        now = time.monotonic()
                        if last is not None:
                            worst = max(worst, now - last)
                        last = now
            except (OSError, websockets.exceptions.WebSocketException):
                self.drops += 1
                await asyncio.sleep(0.5)
        self.gaps.append(worst)

    def poll(self):
        while not self.stop.is_set():
            began = time.monotonic()
            paths = [(f"/api/status?channel={c}", self.status_ms) for c in CHANNELS]
            for path, sink in paths + [("/api/channels", self.channels_ms)]:
                t = time.monotonic()
                status, _, _ = request("GET", path, cookie=self.cookie)
                if status == 200:
                    sink.append((time.monotonic() - t) * 1000)
            self.stop.wait(max(0.0, 1 - (time.monotonic() - began)))

    async def run(self):
        poller = asyncio.get_running_loop().run_in_executor(None, self.poll)
        await asyncio.gather(*(self.client(n) for n in range(self.clients)), poller)

    def finish(self):
        self.stop.set()
        self.thread.join(30)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--minutes", type=float, default=40)
    ap.add_argument("--sample", type=float, default=30)
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--file-seconds", type=int, default=5)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--start", choices=("api", "restore"), default="api")
    ap.add_argument("--csv")
    ap.add_argument("--smaps", action="store_true")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)

    if os.environ.get("SONARCH_BENCH_INSIDE") != "1":
        os.execvp("unshare", ["unshare", "--net", "--", "env", "SONARCH_BENCH_INSIDE=1", sys.executable,
                              os.path.abspath(__file__)] + sys.argv[1:])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="sonarch-soak-"))
    runtime, work = tmp / "xdg", tmp / "work"
    runtime.mkdir(mode=0o700)
    work.mkdir()
    os.environ["XDG_RUNTIME_DIR"] = str(runtime)
    samba = app = None
    csv = open(args.csv, "w") if args.csv else None
    try:
        start_pulse(runtime)
        samba = Samba(tmp / "samba")
        samba.start()
        smb_port = samba.port
        # Started through the API, the channels' desired states are stored by the start endpoint after the
        # start; the state checker stays out of the way (a pass between the two would stop the channel).
        timings = "restoreDelay=200" + (",stateCheckInterval=86400000" if args.start == "api" else "")
        env = dict(os.environ, SONARCH_ADMIN_PASSWORD=PASSWORD, SONARCH_TEST_TIMINGS=timings)
        log = open(tmp / "sonarch.log", "wb")
        first = subprocess.Popen([binary], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=log)
        login()
        first.terminate()
        first.wait(60)
        configure(work / "data" / "sonarch.db", smb_port, args.file_seconds, args.start == "restore")

        app = subprocess.Popen([binary], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=log)
        cookie = login()
        if args.start == "api":
            for c in CHANNELS:
                status, _, body = request("POST", f"/api/start?channel={c}", cookie=cookie, timeout=120)
                if status != 200:
                    raise SystemExit(f"start of {c}: {status} {body!r}")
        seen = set()

        def recording():
            for c in CHANNELS:
                if json.loads(request("GET", f"/api/status?channel={c}", cookie=cookie)[2]).get("is_recording"):
                    seen.add(c)
            return len(seen) == len(CHANNELS)

        try:
            wait_for(recording, 60, "four channels recording")
        except AssertionError:
            sys.stderr.write((tmp / "sonarch.log").read_text(errors="replace")[-3000:])
            raise
        readers = Readers(cookie, args.clients)
        readers.thread.start()

        began = time.monotonic()
        samples = []
        header = "min,rss_mb,threads,fds,anon_maps,anon_mb"
        print(header, flush=True)
        if csv:
            print(header, file=csv, flush=True)
        while True:
            elapsed = time.monotonic() - began
            st = proc_status(app.pid)
            fds = len(os.listdir(f"/proc/{app.pid}/fd"))
            count, anon_kb, top = anon_mappings(app.pid)
            rss = int(st["VmRSS"]) / 1024
            samples.append((elapsed / 60, rss))
            line = f"{elapsed / 60:.1f},{rss:.1f},{st['Threads']},{fds},{count},{anon_kb / 1024:.1f}"
            print(line, flush=True)
            if csv:
                print(line, file=csv, flush=True)
            if args.smaps:
                print("   largest anonymous mappings (KiB resident):",
                      " ".join(f"{m[1]}" for m in top), flush=True)
            if elapsed >= args.minutes * 60:
                break
            time.sleep(max(0.0, (len(samples)) * args.sample - (time.monotonic() - began)))
        readers.finish()

        after = [r for m, r in samples if m >= args.warmup] or [samples[-1][1]]
        base = after[0] if after else float("nan")
        print(f"memory: {samples[0][1]:.1f} MB at start, {base:.1f} MB at {args.warmup:g} min, "
              f"{samples[-1][1]:.1f} MB at {samples[-1][0]:.1f} min; growth after warm-up "
              f"{max(after) - base:+.1f} MB (last {samples[-1][1] - base:+.1f}); peak {max(r for _, r in samples):.1f} MB")
        print(f"readers: {len(readers.gaps)} WebSocket clients, longest status gap {max(readers.gaps, default=0):.2f} s, "
              f"{readers.drops} dropped; "
              f"/api/status {len(readers.status_ms)} calls, p50 {percentile(readers.status_ms, 0.5):.1f} ms, "
              f"max {max(readers.status_ms, default=0):.1f} ms; /api/channels max "
              f"{max(readers.channels_ms, default=0):.1f} ms")
        share = list(samba.share.rglob("*.wav"))
        local = list((work / "recordings").rglob("*.wav"))
        with sqlite3.connect(work / "data" / "sonarch.db") as conn:
            uploaded, total = conn.execute("SELECT SUM(smb_uploaded), COUNT(*) FROM recordings").fetchone()
        print(f"files: {len(share)} on the share, {uploaded}/{total} rows uploaded, {len(local)} local")
    finally:
        if app is not None:
            stop_appliance(app)
        if samba is not None:
            samba.stop()
        stop_pulse(runtime)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
