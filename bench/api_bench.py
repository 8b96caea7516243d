#!/usr/bin/python3
"""Benchmarks of the archive endpoints on the real binary.

1. GET /api/recordings over 10,000 WAV files in 4 channel directories, against api_listing_floor (the
   same directory walk with only stat and a 44-byte header read per file). Goal: at most 2x the floor.
2. The rate of one download through /api/download/ against the budget of 10 MiB/s. Goal: within 5 %.

Run inside a private network namespace (the appliance listens on port 80):
  unshare --net -- sh -c 'ip link set lo up && /usr/bin/python3 bench/api_bench.py build'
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
    big = rec / "channel1" / "big.wav"
    with open(big, "wb") as f:
        f.write(header)
        f.truncate(64 * 1024 * 1024)

    xdg = work / "xdg"
    xdg.mkdir(mode=0o700)
    env = dict(os.environ, SONARCH_ADMIN_PASSWORD=PASSWORD, XDG_RUNTIME_DIR=str(xdg))
    log = open(work / "stderr.txt", "wb")
    proc = subprocess.Popen([str(binary)], cwd=work, env=env, stdout=log, stderr=log, start_new_session=True)
    try:
        wait_port()
        resp, _ = request("POST", "/api/login", json.dumps({"username": "admin", "password": PASSWORD}))
        cookie = resp.getheader("Set-Cookie").split(";", 1)[0]

        # Warm the page cache and the store for both sides.
        request("GET", "/api/recordings", cookie=cookie)
        subprocess.run([str(floor), str(rec), "1"], check=True, stdout=subprocess.DEVNULL)

        times = []
        count = 0
        for _ in range(7):
            t0 = time.perf_counter()
            resp, data = request("GET", "/api/recordings", cookie=cookie)
            times.append((time.perf_counter() - t0) * 1000)
            count = len(json.loads(data))
        listing_ms = statistics.median(times)
        out = subprocess.run([str(floor), str(rec), "7"], check=True, capture_output=True, text=True).stdout.split()
        floor_ms = float(out[0])
        print(f"listing: {count} entries, median {listing_ms:.1f} ms; floor ({out[1]} files) {floor_ms:.1f} ms; "
              f"ratio {listing_ms / floor_ms:.2f} (goal <= 2)")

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
