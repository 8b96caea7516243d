"""What the VPN benchmarks share: the appliance in a fresh directory with the doubles first on PATH,
a logged-in client, and a wait for the first ping reply."""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "system"))

from harness import ADMIN_PASSWORD, Client  # noqa: E402

FAKES = SOURCE / "tests" / "fakes"


def tool_env():
    """The environment of the appliance's tools: the doubles (sudo, ip) first on PATH."""
    return dict(os.environ, PATH=f"{FAKES}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}")


class Appliance:
    def __init__(self, build, timings=None):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="sonarch-vpn-bench-"))
        env = dict(tool_env(), SONARCH_ADMIN_PASSWORD=ADMIN_PASSWORD, LANG="C.UTF-8")
        if timings:
            env["SONARCH_TEST_TIMINGS"] = timings
        self.log = open(self.dir / "stderr.txt", "wb")
        self.proc = subprocess.Popen([str(pathlib.Path(build).resolve() / "src" / "sonarch")], cwd=self.dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.client = Client().login()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit("the appliance did not come up:\n" + (self.dir / "stderr.txt").read_text())
                time.sleep(0.1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)


def first_reply(address, timeout=300.0):
    """Seconds until `address` answers a ping (each attempt waits at most 0.2 s)."""
    begin = time.monotonic()
    while time.monotonic() - begin < timeout:
        if subprocess.run(["ping", "-c", "1", "-W", "0.2", address], capture_output=True).returncode == 0:
            return time.monotonic() - begin
        time.sleep(0.02)  # an unreachable network fails at once: do not spin
    raise SystemExit(f"no ping reply from {address} within {timeout}s")
