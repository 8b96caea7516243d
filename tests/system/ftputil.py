"""Helpers the FTP suites share: the appliance with its FTP server started through the endpoints on a
root under the test's directory, and a raw control connection that shows replies byte for byte."""

import ftplib
import socket
import time

import pytest

from harness import Appliance, Client, base_env, wait_port

FTP_USER = "ftpuser"
FTP_PASSWORD = "ftp-Secr3t"
FTP_PORT = 2121


def start_appliance(tmp, env=None):
    """The binary in `tmp`/work with the account above; returns (app, logged-in HTTP client)."""
    workdir = tmp / "work"
    workdir.mkdir(exist_ok=True)
    merged = base_env(tmp)
    merged["SONARCH_FTP_PASSWORD"] = FTP_PASSWORD
    merged.update(env or {})
    logdir = tmp / f"run{int(time.monotonic() * 1000)}"
    logdir.mkdir()
    app = Appliance(workdir, merged, logdir)
    wait_port(app)
    return app, Client().login()


def start_ftp(http, root, port=FTP_PORT, **extra):
    """Saves a root under the test's directory first (else Start would create the appliance's default
    root on this machine), then starts the server and waits for its port."""
    # "enabled" too: a later save without it would otherwise stop the running server.
    body = {"enabled": True, "root_dir": str(root), "port": port, "allow_upload": True, "allow_download": True}
    body.update(extra)
    r = http.post("/api/ftp/settings", body)
    assert r.status == 200, r.text
    r = http.post("/api/ftp/start")
    assert r.status == 200, r.text
    assert r.json() == {"running": True, "status": "started"}
    wait_ftp(port)


def wait_ftp(port=FTP_PORT, host="127.0.0.1", timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1) as s:
                s.recv(100)
                return
        except OSError:
            time.sleep(0.05)
    pytest.fail(f"FTP port {port} not open within {timeout}s")


def ftp_login(host="127.0.0.1", port=FTP_PORT, user=FTP_USER, password=FTP_PASSWORD, timeout=60):
    f = ftplib.FTP(timeout=timeout)
    f.connect(host, port)
    f.login(user, password)
    return f


def reply(f, line):
    """The reply text of one command, failures included."""
    try:
        return f.sendcmd(line)
    except ftplib.all_errors as e:
        return str(e)


class Control:
    """A raw control connection: lines out, reply lines in, nothing interpreted."""

    def __init__(self, host="127.0.0.1", port=FTP_PORT, source=None, timeout=60):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self):
        """One reply line without CR LF; b"" once the server closed."""
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                rest, self.buf = self.buf, b""
                return rest.decode()
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\r\n", 1)
        return raw.decode()

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.line()

    def greeted(self):
        assert self.line().startswith("220 ")
        return self

    def login(self, user=FTP_USER, password=FTP_PASSWORD):
        assert self.cmd(f"USER {user}").startswith("331")
        assert self.cmd(f"PASS {password}") == "230 User logged in"
        return self

    def closed(self, timeout=10):
        """True when the server ended the connection."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def pasv_address(text):
    """(host, port) of a 227 reply."""
    nums = text[text.index("(") + 1:text.index(")")].split(",")
    return ".".join(nums[:4]), int(nums[4]) * 256 + int(nums[5])


def epsv_port(text):
    return int(text[text.index("(|||") + 4:text.index("|)")])
