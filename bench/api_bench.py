#!/usr/bin/python3
"""Benchmarks of the archive endpoints on the real binary.

1. GET /api/recordings over 10,000 WAV files in 4 channel directories, against api_listing_floor: the
   same directory walk with only a stat and a 44-byte header read per file, sorted and written as the
   same JSON. Each round times one listing of each side the same way (request to last byte received),
   the two sides take turns, and every floor listing must equal the appliance's reply byte for byte.
   Both run on the one CPU BENCH_CPU (default the last), the client on another. Goal: the median of
   the round ratios at most 1.3x the floor.
2. The rate of one download through /api/download/ against the budget of 10 MiB/s. Goal: within 5 %.

Run inside a private network namespace (the appliance listens on port 80):
  unshare --net -- sh -c 'ip link set lo up && /usr/bin/python3 bench/api_bench.py build-rel'
Environment: BENCH_CPU, BENCH_CLIENT_CPUS, BENCH_ROUNDS (default 9).
"""

import http.client
import json
import os
import pathlib
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from benchutil import client_cpus  # noqa: E402

PASSWORD = "bench-admin-pw"
BUDGET = 10 * 1024 * 1024


def wav(data_size):
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, 16000, 32000, 2, 16)
    return b"RIFF" + struct.pack("<I", 36 + data_size) + b"WAVE" + fmt + b"data" + struct.pack("<I", data_size)


def wait_port():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 80), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("appliance did not listen")


def request(method, path, body=None, cookie=None, stream=False):
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=600)
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    if stream:
        return conn, resp
    data = resp.read()
    conn.close()
    return resp, data



def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    binary = build / "src" / "sonarch"
    floor = build / "bench" / "api_listing_floor"
    work = pathlib.Path(tempfile.mkdtemp(prefix="sonarch-api-bench-"))
    rec = work / "recordings"
    per_channel = 2500
    header = wav(16000 * 2 * 60)
    for ch in range(1, 5):
        d = rec / f"channel{ch}"
        d.mkdir(parents=True)
        for i in range(per_channel):
            with open(d / f"2024-01-01 00-{i // 60:02d}-{i % 60:02d}_{i}.wav", "wb") as f:
                f.write(header)
                f.write(b"\0" * 256)
    # Distinct times a millisecond apart: files of equal time have no set order in a listing, and the
    # bytes of both sides are compared.
    base_ns = 1_700_000_000 * 10**9
    for n, path in enumerate(sorted(rec.glob("*/*.wav"))):
        t = base_ns + n * 1_000_123
        os.utime(path, ns=(t, t))
    big = rec / "channel1" / "big.wav"
    with open(big, "wb") as f:
        f.write(header)
        f.truncate(64 * 1024 * 1024)

    xdg = work / "xdg"
    xdg.mkdir(mode=0o700)
    env = dict(os.environ, SONARCH_ADMIN_PASSWORD=PASSWORD, XDG_RUNTIME_DIR=str(xdg))
    log = open(work / "stderr.txt", "wb")
    cpu = int(os.environ.get("BENCH_CPU", os.cpu_count() - 1))
    rounds = int(os.environ.get("BENCH_ROUNDS", "9"))
    clients = client_cpus(cpu)
    os.sched_setaffinity(0, clients)
    pin = ["taskset", "-c", str(cpu)]
    proc = subprocess.Popen(pin + [str(binary)], cwd=work, env=env, stdout=log, stderr=log, start_new_session=True)
    try:
        wait_port()
        resp, _ = request("POST", "/api/login", json.dumps({"username": "admin", "password": PASSWORD}))
        cookie = resp.getheader("Set-Cookie").split(";", 1)[0]

        floor_proc = subprocess.Popen(pin + [str(floor), str(rec)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def floor_listing():
            floor_proc.stdin.write(b"\n")
            floor_proc.stdin.flush()
            length = int(floor_proc.stdout.readline())
            data = floor_proc.stdout.read(length)
            if len(data) != length:
                sys.exit("floor ended early")
            return data

        listing_conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=600)

        def appliance_listing():
            listing_conn.request("GET", "/api/recordings", headers={"Cookie": cookie})
            resp = listing_conn.getresponse()
            data = resp.read()
            if resp.status != 200:
                sys.exit(f"refused: listing answered {resp.status}")
            return data

        def timed(fn):
            t0 = time.perf_counter()
            data = fn()
            return (time.perf_counter() - t0) * 1000, data

        try:
            # Warm the page cache and the store for both sides.
            appliance_listing()
            floor_listing()
            listing_ms, floor_ms, ratios = [], [], []
            for i in range(rounds):
                order = (appliance_listing, floor_listing) if i % 2 == 0 else (floor_listing, appliance_listing)
                got = {fn: timed(fn) for fn in order}
                (a_ms, a_data), (f_ms, f_data) = got[appliance_listing], got[floor_listing]
                if a_data != f_data:
                    at = next((k for k in range(min(len(a_data), len(f_data))) if a_data[k] != f_data[k]),
                              min(len(a_data), len(f_data)))
                    sys.exit(f"refused: the floor's JSON differs from the listing at byte {at}: "
                             f"{a_data[max(0, at - 80):at + 80]!r} vs {f_data[max(0, at - 80):at + 80]!r}")
                listing_ms.append(a_ms)
                floor_ms.append(f_ms)
                ratios.append(a_ms / f_ms)
        finally:
            listing_conn.close()
            floor_proc.stdin.close()
            floor_proc.wait(timeout=60)
        count = len(json.loads(a_data))

        def stats(v, fmt):
            return f"{statistics.median(v):{fmt}} ({min(v):{fmt}}–{max(v):{fmt}})"

        ok = "met" if statistics.median(ratios) <= 1.3 else "MISSED"
        print(f"listing: {count} entries, {len(a_data)} bytes equal on both sides, CPU {cpu}, {rounds} rounds")
        print(f"  appliance {stats(listing_ms, '.1f')} ms, floor {stats(floor_ms, '.1f')} ms")
        print(f"  ratio {stats(ratios, '.2f')}  goal <= 1.3: {ok}")

        conn, resp = request("GET", "/api/download/?channel=channel1&file=big.wav", cookie=cookie, stream=True)
        total = 0
        t0 = time.perf_counter()
        while True:
            chunk = resp.read(1 << 20)
            if not chunk:
                break
            total += len(chunk)
        elapsed = time.perf_counter() - t0
        conn.close()
        rate = total / elapsed
        print(f"download: {total} bytes in {elapsed:.2f} s = {rate / 1048576:.2f} MiB/s; "
              f"budget 10 MiB/s, deviation {100 * (rate - BUDGET) / BUDGET:+.1f} % (goal within 5 %)")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
