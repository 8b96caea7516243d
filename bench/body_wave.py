#!/usr/bin/python3
"""Resident memory of the real binary while 500 connections from N client addresses (default 50) each
send a 1 MiB login body at once (blank space around short fields, or one long password string, which
costs more to decode), beside the same wave with bodies refused before any byte is stored (what the
connections themselves cost). Goal: no wave raises the peak by more than 64 MiB over the idle process,
decoding included (RelWithDebInfo); the operator's requests during it are all answered.

Build without sanitizers for figures that mean something (ASan's shadow and thread stacks dominate).
Run inside a private network namespace (the appliance listens on port 80):
  unshare --net -- sh -c 'ip link set lo up && ulimit -n 8192 && /usr/bin/python3 bench/body_wave.py build/src/sonarch [N]'
"""

import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from harness import Client, base_env  # noqa: E402
from test_server_limits import login_body, operator_request, proc_status, wave  # noqa: E402


def main():
    binary = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/src/sonarch").resolve()
    addresses = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="sonarch-bench-"))
    work = tmp / "work"
    work.mkdir()
    with open(tmp / "stderr.txt", "wb") as err:
        proc = subprocess.Popen([str(binary)], cwd=work, env=base_env(tmp), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                operator = Client().login()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    sys.exit(f"the appliance did not come up:\n{(tmp / 'stderr.txt').read_text()}")
                time.sleep(0.1)
        baseline = proc_status(proc.pid, "VmRSS") >> 10
        print(f"baseline resident memory: {baseline} MiB; {addresses} client addresses")
        shapes = (("refused bodies", (1 << 20) + 1, False), ("1 MiB bodies", 1 << 20, False),
                  ("1 MiB strings", 1 << 20, True))
        for label, size, in_string in shapes * 2:
            peak, statuses = wave(proc.pid, login_body(size, in_string), addresses=addresses)
            after = proc_status(proc.pid, "VmRSS") >> 10
            counts = sorted((k, statuses.count(k)) for k in set(statuses))
            print(f"{label:15} peak {peak >> 20:4} MiB (+{(peak >> 20) - baseline}), after {after:4} MiB, "
                  f"replies {counts}")
        status, seconds = operator_request(operator.cookie)
        print(f"operator request afterwards: {status} in {seconds * 1000:.0f} ms")
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
