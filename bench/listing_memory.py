#!/usr/bin/python3
"""Peak memory of one archive listing against its reply size, on the real binary.

Makes N WAV files (default 100,000; 44-byte headers) in 8 channel directories, starts the appliance over
them, logs in, reads the process's peak resident memory (VmHWM) before and after one
GET /api/recordings, and reports the growth of the peak against the reply's size. Goal: <= 3x.

Run inside a private network namespace (the appliance listens on port 80):
  unshare --net -- sh -c 'ip link set lo up && /usr/bin/python3 bench/listing_memory.py build/src/sonarch [N]'
"""

import http.client
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time

PASSWORD = "bench-admin-pw"


def wav(data_size):
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, 8000, 8000, 1, 8)
    return b"RIFF" + struct.pack("<I", 36 + data_size) + b"WAVE" + fmt + b"data" + struct.pack("<I", data_size)


def status_kb(pid, key):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/src/sonarch")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="sonarch-bench-"))
    try:
        work = tmp / "work"
        header = wav(8000 * 60)
        for c in range(8):
            d = work / "recordings" / f"channel{c + 1}"
            d.mkdir(parents=True)
            for i in range(count // 8):
                day, rest = divmod(i, 86400)
                h, rest = divmod(rest, 3600)
                m, s = divmod(rest, 60)
                (d / f"2026-{1 + day // 28:02d}-{1 + day % 28:02d} {h:02d}-{m:02d}-{s:02d}.wav").write_bytes(header)
        env = dict(os.environ, SONARCH_ADMIN_PASSWORD=PASSWORD)
        proc = subprocess.Popen([binary], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while True:
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=600)
                    conn.request("POST", "/api/login", json.dumps({"username": "admin", "password": PASSWORD}),
                                 {"Content-Type": "application/json"})
                    r = conn.getresponse()
                    r.read()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)
            cookie = r.getheader("Set-Cookie").split(";")[0]
            time.sleep(1)
            before = status_kb(proc.pid, "VmHWM")
            rss_before = status_kb(proc.pid, "VmRSS")
            conn.request("GET", "/api/recordings", headers={"Cookie": cookie})
            r = conn.getresponse()
            body = r.read()
            assert r.status == 200, r.status
            assert len(json.loads(body)) == count // 8 * 8
            after = status_kb(proc.pid, "VmHWM")
            growth = (after - rss_before) * 1024
            print(f"{count // 8 * 8} files: reply {len(body) / 1e6:.1f} MB; peak resident {before / 1024:.1f} -> "
                  f"{after / 1024:.1f} MiB (idle {rss_before / 1024:.1f} MiB); growth {growth / 1e6:.1f} MB = "
                  f"{growth / len(body):.2f}x the reply")
        finally:
            proc.terminate()
            proc.wait(60)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
