"""Helpers the API suites share: a logged-in HTTP client, readiness on port 80 and WAV fixture bytes
(the paced PulseAudio source is the harness' `pulse` fixture)."""

import http.client
import json
import os
import socket
import struct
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
