"""Fixtures of the web server suites: the real binary in a fresh working directory on port 80, with the
environment of the shared harness (conftest.py); one appliance serves a whole module.

The suites run inside a private network namespace (CTest starts pytest under `unshare --net` with
loopback up), so port 80 is free and nothing leaves the machine. The binary comes from SONARCH_BINARY.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

import pathlib

import pytest

from conftest import ADMIN_PASSWORD, base_env, binary_path

HOST = "127.0.0.1"
PORT = 80


def wait_for(cond, timeout=30.0, step=0.05, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


def port_accepts(host=HOST, port=PORT):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Reply:
    def __init__(self, resp):
        self.status = resp.status
        self.headers = resp.headers
        self.body = resp.read()

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return self.headers.get(name)

    def cookies(self):
        return self.headers.get_all("Set-Cookie") or []


class Appliance:
    """One running appliance: start in a temporary directory, talk HTTP, read its log, stop by signal."""

    def __init__(self, binary, workdir):
        self.binary = binary
        self.workdir = workdir
        self.proc = None
        self.log_path = os.path.join(workdir, "stderr.log")

    def start(self):
        env = base_env(pathlib.Path(self.workdir).parent)
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=self._log)
        assert not port_accepts(), "port 80 is taken already"
        wait_for(lambda: port_accepts() or self.proc.poll() is not None, what="port 80")
        assert self.proc.poll() is None, "the appliance ended at start:\n" + self.log()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "_log", None):
            self._log.close()
            self._log = None
        return self.proc.returncode if self.proc else None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=30):
        return wait_for(lambda: text in self.log(), timeout=timeout, what=f"log line {text!r}")

    def request(self, method, path, body=None, headers=None, cookie=None, timeout=30):
        conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
        h = dict(headers or {})
        if cookie:
            h["Cookie"] = f"session_token={cookie}"
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        try:
            conn.request(method, path, body=body, headers=h)
            return Reply(conn.getresponse())
        finally:
            conn.close()

    def login(self, username="admin", password=ADMIN_PASSWORD):
        r = self.request("POST", "/api/login", {"username": username, "password": password})
        assert r.status == 200, r.text
        return session_token(r)


def session_token(reply):
    for c in reply.cookies():
        if c.startswith("session_token="):
            return c.split(";", 1)[0].split("=", 1)[1]
    return None


@pytest.fixture
def make_appliance():
    """Starts appliances on demand (one at a time on port 80); stops each at the end of the test."""
    started = []

    def factory():
        workdir = os.path.join(tempfile.mkdtemp(prefix="sonarch-"), "work")
        os.mkdir(workdir)
        a = Appliance(binary_path(), workdir)
        a.start()
        started.append(a)
        return a

    yield factory
    for a in started:
        a.stop()


@pytest.fixture(scope="module")
def appliance():
    workdir = os.path.join(tempfile.mkdtemp(prefix="sonarch-"), "work")
    os.mkdir(workdir)
    a = Appliance(binary_path(), workdir)
    a.start()
    yield a
    a.stop()
