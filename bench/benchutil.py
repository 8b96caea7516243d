"""Pieces the Python benchmarks share: the client CPUs, and the end of the appliance and its PulseAudio."""

import os
import signal
import subprocess


def client_cpus(cpu):
    """BENCH_CLIENT_CPUS ("5-7" or "1,2,5"), as bench/compare.sh reads it; else three CPUs besides `cpu`."""
    wanted = os.environ.get("BENCH_CLIENT_CPUS")
    if not wanted:
        return [c for c in range(os.cpu_count()) if c != cpu][:3]
    out = []
    for part in wanted.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def stop_appliance(app, timeout=60):
    """SIGTERM, then SIGKILL when it has not ended within `timeout`; always reaped."""
    app.terminate()
    try:
        app.wait(timeout)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()


def stop_pulse(runtime):
    """Ends the PulseAudio daemon whose XDG_RUNTIME_DIR is `runtime`, if it runs."""
    pid = runtime / "pulse" / "pid"
    if pid.exists():
        try:
            os.kill(int(pid.read_text().split()[0]), signal.SIGTERM)
        except (ProcessLookupError, ValueError):
            pass
