"""Helpers the API suites share: a logged-in HTTP client, readiness on port 80, WAV fixture bytes and a
private PulseAudio daemon with a paced sine source."""

import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import ADMIN_PASSWORD


def wait_port(app, port=80, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not app.running():
            pytest.fail(f"sonarch ended before it listened:\n{app.stderr()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    pytest.fail(f"port {port} not open within {timeout}s:\n{app.stderr()}")


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")


class Client:
    """One keep-alive-free client with the session cookie of a login."""

    def __init__(self, host="127.0.0.1", port=80):
        self.host, self.port = host, port
        self.cookie = None

    def request(self, method, path, body=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        h = dict(headers or {})
        if self.cookie:
            h["Cookie"] = self.cookie
        data = body
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            data = body.encode()
        conn.request(method, path, body=data, headers=h)
        resp = conn.getresponse()
        out = Reply(resp.status, resp.getheaders(), resp.read())
        conn.close()
        return out

    def login(self, password=ADMIN_PASSWORD):
        r = self.request("POST", "/api/login", {"username": "admin", "password": password})
        assert r.status == 200, r.text
        cookie = r.header("Set-Cookie")
        assert cookie, r.headers
        self.cookie = cookie.split(";", 1)[0]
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


class Pulse:
    """PulseAudio with a null sink and a real-time sine source as the default source, in the
    XDG_RUNTIME_DIR the appliance gets, so `arecord -D default` captures paced audio."""

    def __init__(self, runtime_dir):
        self.env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime_dir), HOME=str(runtime_dir))
        self.runtime_dir = runtime_dir

    def start(self):
        if not shutil.which("pulseaudio") or not shutil.which("pactl"):
            pytest.skip("pulseaudio not installed")
        subprocess.run(
            ["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
             "--load=module-null-sink sink_name=nullsink", "--load=module-native-protocol-unix"],
            env=self.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        deadline = time.monotonic() + 30
        while subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > deadline:
                pytest.fail("pulseaudio did not come up")
            time.sleep(0.1)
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
