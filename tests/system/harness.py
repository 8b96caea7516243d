"""Black-box harness for the built sonarch binary; every system suite uses it (the fixtures built on it
are in conftest.py).

CTest runs each test file as its own test inside a private network namespace (`unshare --net`, loopback
up; see CMakeLists.txt), so the appliance listens on its real ports and reaches nothing outside. To run a
file by hand: unshare --net -- sh -c 'ip link set lo up && SONARCH_BINARY=build/src/sonarch \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/system/test_foundation.py'

Fixtures (conftest.py)
  sonarch   factory: sonarch(env=None, workdir=None, ready=True, timeout=60) -> Appliance.
            Starts the binary (env SONARCH_BINARY) in `workdir` (default: the test's fresh `workdir`)
            with its standard error (and output) collected to files beside it, and waits for
            readiness unless ready=False. `env` overrides the base environment; a value of None
            removes the variable. Whatever is still running at the end of the test is killed.
            Every Appliance, also one a helper starts itself, is killed at the end of the session
            at the latest, and gets SIGTERM when the test process dies.
  workdir   the test's fresh temporary working directory (pathlib.Path), empty at the start.
  pulse     a PulseAudio daemon (null sink, real-time sine source as the default source) in the
            XDG_RUNTIME_DIR the appliance gets, so `arecord -D default` captures paced audio;
            yields the Pulse (.env, .runtime_dir); fails when pulseaudio is not installed (a skip
            would pass the suites that need paced capture).
  api       (Appliance, Client) of an appliance started with the base environment, logged in.
  appliance one appliance for a whole module (its own working directory), waited for on port 80.
  make_appliance
            factory: a fresh appliance in a working directory of its own on every call.

Base environment (see base_env): PATH with tests/fakes first, HOME, LANG=C.UTF-8, TZ if set,
XDG_RUNTIME_DIR=<tmp>/xdg (private, 0700), SONARCH_ADMIN_PASSWORD=ADMIN_PASSWORD (so suites can log in;
pass None to have the appliance generate one), SONARCH_FAKES_LOG=<tmp>/fakes.log. Shorter intervals:
env={"SONARCH_TEST_TIMINGS": "stateCheckInterval=500,smbRetryInterval=2000"} (milliseconds, field
names of src/optimization/timings.h).

Appliance
  .workdir, .env, .proc, .stderr_path
  .stderr() -> str                     everything written to standard error so far
  .lines() -> list[str]                those lines without the "YYYY/MM/DD HH:MM:SS " prefix
  .wait_for_log(regex, timeout=30, start=0) -> re.Match
                                       waits until the regex matches the standard error (from
                                       character `start`); fails at once if the process ended first
  .wait_ready(timeout=60, check=None)  waits until check(appliance) holds (default READINESS)
  .send(sig)                           sends a real signal
  .wait(timeout=60) -> int             exit status (negative: killed by that signal)
  .stop(sig=signal.SIGTERM, timeout=60) -> int
                                       sends sig and returns the exit status
  .db() -> sqlite3.Connection          the store "data/sonarch.db", read-only
  .log(), .wait_log(text, timeout=30)  the standard error as one text; waits for a literal text
  .request(method, path, body=None, headers=None, cookie=None) -> Reply
                                       one request, with the session token `cookie` when given
  .login(username="admin", password=ADMIN_PASSWORD) -> str
                                       logs in and returns the session token

Client(host, port): one connection per request; .login() keeps the session cookie (returns the client),
.request/.get/.post -> Reply (.status, .headers, .body, .text, .json(), .header(name), .cookies()).
wait_until(cond, timeout=30, what, app=None, step=0.05) returns cond's first true value or fails the
test (with the end of app's log). start_logged_in(sonarch, env, workdir) -> (Appliance, Client).

Readiness is pluggable: READINESS is the check `wait_ready` polls. Until the HTTP server exists it is
banner_printed (the banner's architecture line); then it becomes port_accepts(80).
"""

import ctypes
import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import time

SOURCE_DIR = pathlib.Path(os.environ.get("SONARCH_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
FAKES_DIR = SOURCE_DIR / "tests" / "fakes"
ADMIN_PASSWORD = "system-test-admin-pw"
HOST = "127.0.0.1"
PORT = 80
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def fail(message):
    """Fails the running test. pytest is imported only here: the peers' scripts (vpnpeer.py, run by the
    browser suites with any python3) and the benchmarks import this module where pytest may be missing."""
    import pytest

    pytest.fail(message)


def banner_printed(app):
    return "🏗️ Архитектура:" in app.stderr()


def port_accepts(port, host=HOST):
    def check(app):
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False

    return check


READINESS = port_accepts(PORT)

# Every appliance this test process started, whoever started it (the fixtures, a helper module or a
# test); the session's end kills whatever still runs, and each one also gets SIGTERM if this process
# dies first (a CTest time-out), so no appliance outlives its suite.
STARTED = []
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _end_with_test_process():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def binary_path():
    path = os.environ.get("SONARCH_BINARY")
    if not path:
        fail("SONARCH_BINARY is not set (CTest sets it to the built sonarch)")
    return str(pathlib.Path(path).resolve())


def base_env(tmp):
    xdg = tmp / "xdg"
    xdg.mkdir(mode=0o700, exist_ok=True)
    env = {
        "PATH": f"{FAKES_DIR}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}",
        "HOME": os.environ.get("HOME", "/root"),
        "LANG": "C.UTF-8",
        "XDG_RUNTIME_DIR": str(xdg),
        "SONARCH_ADMIN_PASSWORD": ADMIN_PASSWORD,
        "SONARCH_FAKES_LOG": str(tmp / "fakes.log"),
    }
    for passthrough in ("TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if passthrough in os.environ:
            env[passthrough] = os.environ[passthrough]
    return env


def start(tmp, started, env=None, workdir=None, ready=True, timeout=60):
    """Starts an appliance in `workdir` with the base environment of `tmp` (`env` overrides it; None
    removes a variable), its logs in a new directory under `tmp`; appends it to `started`."""
    merged = base_env(tmp)
    for key, value in (env or {}).items():
        if value is None:
            merged.pop(key, None)
        else:
            merged[key] = value
    logdir = tmp / f"run{len(started)}"
    logdir.mkdir()
    app = Appliance(workdir, merged, logdir)
    started.append(app)
    if ready:
        app.wait_ready(timeout)
    return app


class Appliance:
    def __init__(self, workdir, env, logdir):
        self.workdir = pathlib.Path(workdir)
        self.env = env
        self.stderr_path = logdir / "stderr.txt"
        self.stdout_path = logdir / "stdout.txt"
        with open(self.stderr_path, "wb") as err, open(self.stdout_path, "wb") as out:
            self.proc = subprocess.Popen(
                [binary_path()],
                cwd=self.workdir,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                start_new_session=True,
                preexec_fn=_end_with_test_process,
            )
        STARTED.append(self)

    def stderr(self):
        return self.stderr_path.read_bytes().decode("utf-8", errors="replace")

    def lines(self):
        return [LOG_PREFIX.sub("", line) for line in self.stderr().splitlines()]

    def running(self):
        return self.proc.poll() is None

    def wait_for_log(self, regex, timeout=30, start=0):
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        while True:
            match = pattern.search(self.stderr(), start)
            if match:
                return match
            if not self.running():
                match = pattern.search(self.stderr(), start)
                if match:
                    return match
                fail(f"sonarch ended ({self.proc.returncode}) before /{regex}/ appeared:\n{self.stderr()}")
            if time.monotonic() > deadline:
                fail(f"/{regex}/ did not appear within {timeout}s:\n{self.stderr()}")
            time.sleep(0.05)

    def wait_ready(self, timeout=60, check=None):
        """Waits until `check` (default READINESS) holds for this appliance."""
        check = check or READINESS
        deadline = time.monotonic() + timeout
        while not check(self):
            if not self.running():
                fail(f"sonarch ended ({self.proc.returncode}) before it was ready:\n{self.stderr()}")
            if time.monotonic() > deadline:
                fail(f"sonarch not ready within {timeout}s:\n{self.stderr()}")
            time.sleep(0.05)

    def send(self, sig):
        if self.running():
            self.proc.send_signal(sig)

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            fail(f"sonarch still running after {timeout}s:\n{self.stderr()}")

    def stop(self, sig=signal.SIGTERM, timeout=60):
        self.send(sig)
        return self.wait(timeout)

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait()

    def db(self):
        path = self.workdir / "data" / "sonarch.db"
        return sqlite3.connect(f"file:{path}?mode=ro", uri=True)

    # The web server suites' short forms.
    def log(self):
        return self.stderr()

    def wait_log(self, text, timeout=30):
        return self.wait_for_log(re.escape(text), timeout)

    def request(self, method, path, body=None, headers=None, cookie=None, timeout=30):
        """One request without a session unless `cookie` (a session token) is given."""
        return Client().request(method, path, body, headers, timeout, cookie=cookie)

    def login(self, username="admin", password=ADMIN_PASSWORD):
        """Logs in and returns the session token."""
        return Client().login(password, username).token


def wait_until(cond, timeout=30, what="condition", app=None, step=0.05):
    """Polls `cond` until it returns something true and returns that; raises AssertionError after
    `timeout` seconds, with the end of `app`'s log when given (usable outside pytest)."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            tail = "\n" + "\n".join(app.lines()[-60:]) if app else ""
            raise AssertionError(f"{what} not reached within {timeout}s{tail}")
        time.sleep(step)


def wait_port(app, port=PORT, timeout=60):
    app.wait_ready(timeout, port_accepts(port))


class Reply:
    """A whole HTTP reply: status, headers (case-insensitive), body bytes."""

    def __init__(self, resp):
        self.status = resp.status
        self.headers = resp.headers
        self.body = resp.read()

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def header(self, name):
        return self.headers.get(name)

    def cookies(self):
        return self.headers.get_all("Set-Cookie") or []


def session_token(reply):
    for c in reply.cookies():
        if c.startswith("session_token="):
            return c.split(";", 1)[0].split("=", 1)[1]
    return None


class Client:
    """One connection per request, with the session cookie of a login."""

    def __init__(self, host=HOST, port=PORT):
        self.host, self.port = host, port
        self.cookie = None

    @property
    def token(self):
        return self.cookie.split("=", 1)[1] if self.cookie else None

    def request(self, method, path, body=None, headers=None, timeout=60, cookie=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        h = dict(headers or {})
        if cookie:
            h["Cookie"] = f"session_token={cookie}"
        elif self.cookie:
            h["Cookie"] = self.cookie
        data = body
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            data = body.encode()
        try:
            conn.request(method, path, body=data, headers=h)
            return Reply(conn.getresponse())
        finally:
            conn.close()

    def login(self, password=ADMIN_PASSWORD, username="admin"):
        r = self.request("POST", "/api/login", {"username": username, "password": password})
        assert r.status == 200, r.text
        token = session_token(r)
        assert token, r.headers
        self.cookie = f"session_token={token}"
        return self

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body, **kw)


def start_logged_in(sonarch, env=None, workdir=None):
    kwargs = {"env": env, "ready": False}
    if workdir is not None:
        kwargs["workdir"] = workdir
    app = sonarch(**kwargs)
    wait_port(app)
    return app, Client().login()


def error_envelope(message):
    return {"error": True, "message": message, "result": False}


def wav_bytes(channels, rate, bits, data_size, extra=b""):
    """A canonical 44-byte PCM header (data size as given) followed by `extra`."""
    block = channels * bits // 8
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, channels, rate, rate * block, block, bits)
    return b"RIFF" + struct.pack("<I", 36 + data_size) + b"WAVE" + fmt + b"data" + struct.pack("<I", data_size) + extra


def write_file(path, content=b"", size=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
        if size is not None and size > len(content):
            f.truncate(size)
    return path


def program_pids(program, workdir):
    """Processes of `program` (argv[0] ends with it) of this test's working directory (started there or
    with an argument under it)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if argv and argv[0].endswith(program.encode()) and (
                cwd == str(workdir) or any(str(workdir).encode() in a for a in argv)):
            pids.append(int(entry))
    return pids


def capture_pids(workdir):
    """arecord processes of this test's working directory."""
    return program_pids("arecord", workdir)


class Pulse:
    """PulseAudio with a null sink and a real-time sine source as the default source, in the
    XDG_RUNTIME_DIR the appliance gets, so `arecord -D default` captures paced audio."""

    def __init__(self, runtime_dir):
        self.env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime_dir), HOME=str(runtime_dir))
        self.runtime_dir = runtime_dir

    def start(self):
        if not shutil.which("pulseaudio") or not shutil.which("pactl"):
            fail("pulseaudio and pactl are missing (scripts/install-deps installs them)")
        subprocess.run(
            ["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
             "--load=module-null-sink sink_name=nullsink", "--load=module-native-protocol-unix"],
            env=self.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        wait_until(lambda: subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL).returncode == 0,
                   30, "pulseaudio coming up", step=0.1)
        subprocess.run(["pactl", "load-module", "module-sine-source", "source_name=sine", "rate=8000"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL, timeout=30)
        subprocess.run(["pactl", "set-default-source", "sine"], env=self.env, check=True, timeout=30)
        return self

    def stop(self):
        pidfile = self.runtime_dir / "pulse" / "pid"
        try:
            pid = int(pidfile.read_text().strip())
        except (OSError, ValueError):
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


