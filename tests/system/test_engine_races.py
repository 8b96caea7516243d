"""The engine under races and crashes on the real binary, recording from the harness' paced PulseAudio
source: start/stop rounds through the endpoints while the state checker runs every 200 ms, and SIGKILL
of the appliance while two channels record."""

import os
import signal
import time

import pytest

from harness import capture_pids, start_logged_in, wait_until

# Each start first records two seconds as a device test; on a loaded machine that takes longer.
TIMINGS = "stateCheckInterval=200,deviceTestTimeout=20000"


def env_for(pulse):
    return {"SONARCH_TEST_TIMINGS": TIMINGS, "XDG_RUNTIME_DIR": pulse.env["XDG_RUNTIME_DIR"]}




@pytest.fixture
def orphans(workdir):
    yield
    for pid in capture_pids(workdir):  # only if the test failed: nothing may be left
        os.kill(pid, signal.SIGKILL)


def test_every_start_survives_the_state_checker(sonarch, workdir, pulse, orphans):
    """The start's device test holds the channel for two seconds; a checker pass that read the stored
    states before the start then meets the channel recording and must not stop it."""
    app, c = start_logged_in(sonarch, env=env_for(pulse))
    failures = []
    for round_ in range(50):
        r = c.post("/api/start?channel=channel1")
        if r.status != 200:
            failures.append((round_, "start", r.status, r.text))
        r = c.post("/api/stop?channel=channel1")
        if r.status != 200:
            failures.append((round_, "stop", r.status, r.text))
    passes = sum("State checker: Verified" in line for line in app.lines())
    assert failures == [], failures
    assert passes >= 50, "the checker ran beside the rounds"
    assert app.stop() == 0


def test_sigkill_ends_every_capture_program(sonarch, workdir, pulse, orphans):
    app, c = start_logged_in(sonarch, env=env_for(pulse))
    for channel in ("channel1", "channel2"):
        r = c.post(f"/api/start?channel={channel}")
        assert r.status == 200, r.text
    files = [workdir / "recordings" / ch / c.get(f"/api/status?channel={ch}").json()["current_file"]
             for ch in ("channel1", "channel2")]
    wait_until(lambda: all(f.exists() and f.stat().st_size > 44 for f in files), 60, "both files growing")
    assert len(capture_pids(workdir)) == 2

    app.send(signal.SIGKILL)
    assert app.wait() == -signal.SIGKILL
    killed = time.monotonic()
    while capture_pids(workdir) and time.monotonic() - killed < 2:
        time.sleep(0.02)
    assert capture_pids(workdir) == [], "capture programs outlived the appliance by 2 s"
    for f in files:
        assert f.stat().st_size > 44, f
