#!/usr/bin/python3
"""The appliance's upload of a finished recording to a real Samba on loopback, against `smbclient put`
of the same finished file after the same idle time.

The real binary records one channel from a paced PulseAudio sine source (48000 Hz stereo, files of
--file-seconds) with SMB upload on. For every file it finishes, the time from the finished file (its
header repaired and its size taken, "File exists" in the log) to the upload's success line is the
appliance's side;
the file is kept through a hard link made while it is recorded, and its bytes must equal the copy on
the share. Then, after the same idle time as the appliance's connection had (one file length), the
harness runs `smbclient put` of that same file to the share, timed from start to exit, and checks its
bytes too. The appliance and smbclient run on the one CPU BENCH_CPU (default the last); smbd, the
sound server and this script on others. The rounds alternate by nature (file, put, file, put…).

Ratio per round = smbclient's time / the appliance's time (above 1.0: the appliance is faster).
Goal: median ≥ 1.0.

  bench/smb_upload_bench.py path/to/sonarch [--rounds 5] [--file-seconds 10]
Needs root, smbd, smbpasswd, smbclient, pulseaudio and pactl; runs itself inside a private network
namespace (the appliance listens on port 80). Environment: BENCH_CPU, BENCH_CLIENT_CPUS.
"""

import argparse
import http.client
import json
import os
import pathlib
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "system"))
from sambautil import SHARE, SMB_PASSWORD, SMB_USER, Samba  # noqa: E402
from benchutil import client_cpus, stop_appliance, stop_pulse  # noqa: E402

PASSWORD = "bench-admin-pw"
CHANNEL = "channel1"
STARTED = re.compile(r"Starting recording on channel " + CHANNEL + r": .*, file=(.+)$")
FINISHED = re.compile(r"File exists: (.+), size: \d+ bytes$")
UPLOADED = re.compile(r"✅ Файл успешно загружен на SMB: (.+)$")
FAILED = re.compile(r"❌ Не удалось загрузить файл на SMB|⚠️ SMB клиент не подключен")


class Log:
    """The appliance's stderr, line by line, each line stamped when it arrives."""

    def __init__(self, pipe, copy):
        self.lines, self.cv = [], threading.Condition()
        self.thread = threading.Thread(target=self.read, args=(pipe, copy), daemon=True)
        self.thread.start()

    def read(self, pipe, copy):
        for raw in pipe:
            now = time.monotonic()
            copy.write(raw)
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cv:
                self.lines.append((now, line))
                self.cv.notify_all()

    def wait(self, pattern, start, timeout):
        """(index, stamp, match) of the first line from `start` on that matches, failures refused."""
        deadline = time.monotonic() + timeout
        with self.cv:
            i = start
            while True:
                while i < len(self.lines):
                    stamp, line = self.lines[i]
                    if FAILED.search(line):
                        sys.exit(f"refused: an upload failed: {line}")
                    m = re.search(pattern, line)
                    if m:
                        return i, stamp, m
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    sys.exit(f"no line matching {pattern!r} within {timeout}s")
                self.cv.wait(left)


def start_pulse(runtime):
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    subprocess.run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                    "--load=module-null-sink sink_name=nullsink", "--load=module-native-protocol-unix"],
                   env=env, check=True, capture_output=True)
    subprocess.run(["pactl", "load-module", "module-sine-source", "source_name=sine", "rate=48000"],
                   env=env, check=True, capture_output=True)
    subprocess.run(["pactl", "set-default-source", "sine"], env=env, check=True, capture_output=True)


def login():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=10)
            conn.request("POST", "/api/login", json.dumps({"username": "admin", "password": PASSWORD}),
                         {"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            conn.close()
            if r.status == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    sys.exit("no login within 60s")


def configure(db, smb_port, seconds):
    with sqlite3.connect(db) as conn:
        settings = {"smb_enabled": "true", "smb_server": "127.0.0.1", "smb_port": str(smb_port), "smb_share": SHARE,
                    "smb_username": SMB_USER, "smb_password": SMB_PASSWORD, "smb_base_path": "archive",
                    f"channel_state_{CHANNEL}": "true"}
        for key, value in settings.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, value))
        n = conn.execute("UPDATE channels SET duration = ?, auto_restart = 1, smb_folder = ?, sample_rate = 48000, "
                         "channels = 2, format = 'standard' WHERE id = ?", (seconds, CHANNEL, CHANNEL)).rowcount
        if n != 1:
            sys.exit(f"no {CHANNEL} in the store")


def stats(values, fmt):
    return f"{statistics.median(values):{fmt}} ({min(values):{fmt}}–{max(values):{fmt}})"



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--file-seconds", type=int, default=10)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)

    if os.environ.get("SONARCH_BENCH_INSIDE") != "1":
        os.execvp("unshare", ["unshare", "--net", "--", "env", "SONARCH_BENCH_INSIDE=1", sys.executable,
                              os.path.abspath(__file__)] + sys.argv[1:])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    cpu = int(os.environ.get("BENCH_CPU", os.cpu_count() - 1))
    others = client_cpus(cpu)
    os.sched_setaffinity(0, others)  # smbd, the sound server and this script inherit these
    pin = ["taskset", "-c", str(cpu)]

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="sonarch-smb-bench-"))
    runtime, work, kept = tmp / "xdg", tmp / "work", tmp / "kept"
    runtime.mkdir(mode=0o700)
    work.mkdir()
    kept.mkdir()
    os.environ["XDG_RUNTIME_DIR"] = str(runtime)
    samba = app = None
    try:
        start_pulse(runtime)
        samba = Samba(tmp / "samba")
        samba.start()
        env = dict(os.environ, SONARCH_ADMIN_PASSWORD=PASSWORD, SONARCH_TEST_TIMINGS="restoreDelay=200")
        first = subprocess.Popen([binary], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        login()
        first.terminate()
        first.wait(60)
        configure(work / "data" / "sonarch.db", samba.port, args.file_seconds)

        copy = open(tmp / "sonarch.log", "wb")
        app = subprocess.Popen(pin + [binary], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        log = Log(app.stderr, copy)
        login()
        idle = float(args.file_seconds)
        remote_dir = samba.share / "archive" / CHANNEL
        app_ms, put_ms, ratios, sizes = [], [], [], []
        at = 0
        # The first file is a warm-up for both sides: the appliance's first upload makes its folders.
        for rnd in range(args.rounds + 1):
            at, _, m = log.wait(STARTED.pattern, at, 60)
            path = pathlib.Path(m.group(1))
            path = path if path.is_absolute() else work / path
            keep = kept / f"{rnd}.wav"
            for _ in range(100):
                try:
                    os.link(path, keep)
                    break
                except FileNotFoundError:
                    time.sleep(0.02)
            else:
                sys.exit(f"{path} never appeared")
            at, t_end, _ = log.wait(FINISHED.pattern, at, args.file_seconds + 60)
            at, t_up, m = log.wait(UPLOADED.pattern, at, 60)
            name = m.group(1)
            local = keep.read_bytes()
            if (remote_dir / name).read_bytes() != local:
                sys.exit(f"refused: {name} on the share differs from the finished file")

            time.sleep(idle)  # the same idle time before the put as the appliance's connection had
            target = f"put-{rnd}.wav"
            t0 = time.monotonic()
            r = subprocess.run(pin + ["smbclient", f"//127.0.0.1/{SHARE}", "-p", str(samba.port),
                                      "-U", f"{SMB_USER}%{SMB_PASSWORD}", "-m", "SMB3",
                                      "-c", f"cd archive/{CHANNEL}; put {keep} {target}"],
                               capture_output=True, text=True, timeout=120)
            t_put = time.monotonic() - t0
            if r.returncode != 0 or (remote_dir / target).read_bytes() != local:
                sys.exit(f"refused: smbclient put failed or differs: {r.returncode} {r.stdout} {r.stderr}")
            if rnd == 0:
                continue
            app_ms.append((t_up - t_end) * 1000)
            put_ms.append(t_put * 1000)
            ratios.append(t_put / (t_up - t_end))
            sizes.append(len(local))
            print(f"round {rnd}: {len(local)} bytes, appliance {app_ms[-1]:.1f} ms, smbclient put {put_ms[-1]:.1f} ms",
                  flush=True)

        ok = "met" if statistics.median(ratios) >= 1.0 else "MISSED"
        print(f"SMB: files of {statistics.median(sizes) / 1e6:.2f} MB, CPU {cpu}, {len(ratios)} rounds, bytes equal on the share")
        print(f"  appliance (file finished to uploaded) {stats(app_ms, '.1f')} ms, "
              f"smbclient put after {idle:g} s idle {stats(put_ms, '.1f')} ms")
        print(f"  ratio (smbclient time / appliance time) {stats(ratios, '.2f')}  goal >= 1.0: {ok}")
    finally:
        if app is not None:
            stop_appliance(app)
        if samba is not None:
            samba.stop()
        stop_pulse(runtime)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
