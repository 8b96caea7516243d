"""The FTP accept loop when the process runs out of descriptors: every failed accept is logged, the loop
pauses between attempts instead of spinning, and connections are served again once descriptors are free."""

import resource
import time

from ftputil import Control, start_appliance, start_ftp


def test_accept_errors_pause_and_recover(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The appliance inherits a small descriptor limit; this process gets its own back at once.
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
    try:
        app, http = start_appliance(tmp_path)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        start_ftp(http, tmp_path / "root")
        held = []
        for addr in range(1, 13):
            for _ in range(8):
                held.append(Control(source=f"127.0.0.{addr}", timeout=30))
        app.wait_for_log(r"FTP accept error: too many open files", timeout=60)
        first = app.stderr().count("FTP accept error")
        time.sleep(2)
        during = app.stderr().count("FTP accept error") - first
        # About ten a second with the pause; a spinning loop would write thousands.
        assert 0 < during <= 60, during
        for c in held:
            c.close()
        # Descriptors come back when the sessions end; new clients are greeted again.
        deadline = time.monotonic() + 60
        while True:
            c = Control(timeout=30)
            try:
                if c.line().startswith("220 "):
                    break
            finally:
                c.close()
            assert time.monotonic() < deadline, "no greeting after the descriptors came back"
            time.sleep(0.2)
    finally:
        app.kill()
