#!/usr/bin/python3
"""Resident memory of the real binary while event-log entries keep coming, with a small bound: after the
first bound's worth of entries the list stops growing, so the memory curve levels off, and "logs.json"
stays between the bound and twice the bound. Prints one row per step: entries added, resident memory,
entries in the reply and lines in the file.

Build without sanitizers for figures that mean something. Run inside a private network namespace:
  unshare --net -- sh -c 'ip link set lo up && /usr/bin/python3 bench/event_log_soak.py build/src/sonarch [bound] [entries]'
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from harness import Client, base_env  # noqa: E402


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    binary = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/src/sonarch").resolve()
    bound = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    total = int(sys.argv[3]) if len(sys.argv) > 3 else 20 * bound
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="sonarch-bench-"))
    work = tmp / "work"
    work.mkdir()
    env = base_env(tmp)
    env["SONARCH_TEST_TIMINGS"] = f"eventLogMaxEntries={bound}"
    with open(tmp / "stderr.txt", "wb") as err:
        proc = subprocess.Popen([str(binary)], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                client = Client().login()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    sys.exit(f"the appliance did not come up:\n{(tmp / 'stderr.txt').read_text()}")
                time.sleep(0.1)
        # Messages of a realistic length (a recording line is about 150 bytes).
        body = {"channel_id": "soak-channel-" + "x" * 60, "enabled": False, "start_time": "01:00"}
        step = max(total // 20, 1)
        print(f"bound {bound}, {total} entries")
        print(f"{'added':>8} {'RSS KiB':>8} {'reply':>6} {'file':>6}")
        for added in range(0, total + 1):
            if added % step == 0:
                reply = len(client.get("/api/logs?limit=1000000").json())
                lines = (work / "logs.json").read_bytes().count(b"\n")
                print(f"{added:8} {rss_kib(proc.pid):8} {reply:6} {lines:6}", flush=True)
            if added < total:
                client.post("/api/channel-schedule", body)
    finally:
        proc.terminate()
        proc.wait(timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
