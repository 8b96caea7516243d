"""Helpers of the live-stream suites: a raw HTTP client that reads an endless chunked reply piece by
piece (and can stop reading or hang up at any moment), and the appliance's own child programs."""

import json
import os
import pathlib
import socket
import time

from harness import wait_until


class StreamClient:
    """GET (or HEAD) over a raw socket; the reply's body is read incrementally, chunked or not."""

    def __init__(self, path, cookie, method="GET", rcvbuf=None, timeout=30, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            self.sock.bind((source, 0))  # another loopback address stands in for another machine
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", 80))
        req = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n\r\n"
        self.sock.sendall(req.encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            self.headers[k.strip().lower()] = v.strip()
        self.chunked = self.headers.get("transfer-encoding") == "chunked"
        self.left = int(self.headers.get("content-length", "-1"))
        self.chunk_left = 0
        self.ended = method == "HEAD" or self.left == 0

    def header(self, name):
        return self.headers.get(name.lower())

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_some(self):
        """The next piece of the body; b"" once the reply has ended."""
        if self.ended:
            return b""
        if not self.chunked:
            if not self.buf:
                try:
                    self._fill()
                except EOFError:
                    self.ended = True
                    return b""
            out, self.buf = self.buf, b""
            return out
        if self.chunk_left == 0:
            while b"\r\n" not in self.buf:
                self._fill()
            size_line, self.buf = self.buf.split(b"\r\n", 1)
            self.chunk_left = int(size_line.split(b";")[0], 16)
            if self.chunk_left == 0:
                self._take(2)
                self.ended = True
                return b""
        if not self.buf:
            self._fill()
        out = self.buf[: self.chunk_left]
        self.buf = self.buf[len(out):]
        self.chunk_left -= len(out)
        if self.chunk_left == 0:
            self._take(2)
        return out

    def read(self, n, timeout=30):
        """Exactly n body bytes (fewer only when the reply ends first)."""
        out = b""
        end = time.monotonic() + timeout
        while len(out) < n and time.monotonic() < end:
            piece = self.read_some()
            if not piece:
                break
            out += piece
        return out

    def read_to_end(self, timeout=60):
        out = b""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            piece = self.read_some()
            if not piece:
                return out
            out += piece
        raise AssertionError("the reply did not end")

    def read_for(self, seconds):
        """Everything the body brings within `seconds`."""
        out = b""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            piece = self.read_some()
            if not piece:
                break
            out += piece
        return out

    def close(self):
        self.sock.close()


def children(pid, name):
    """Pids of the live child processes of `pid` whose command name is `name` (zombies excluded)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1: stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if comm == name and int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def wait_children(pid, name, count, timeout=30):
    return wait_until(lambda: len(children(pid, name)) == count or None, timeout=timeout,
                    what=f"{count} {name} children of {pid}")


def wait_none(pid, name, timeout=30):
    wait_until(lambda: not children(pid, name), timeout=timeout, what=f"no {name} left under {pid}")


def error_reply(stream):
    """The JSON body of a refused (non-streamed) reply."""
    body = b""
    while len(body) < stream.left:
        body += stream.read_some() or b""
        if stream.ended:
            break
    return json.loads(body)


def path_without(search_path, names, root):
    """A search path that finds what `search_path` finds except the programs `names`: each directory is
    mirrored under `root` by links to its entries (the doubles' helper files included)."""
    dirs = []
    for i, d in enumerate(p for p in search_path.split(":") if p):
        mirror = pathlib.Path(root) / str(i)
        mirror.mkdir(parents=True)
        try:
            entries = os.listdir(d)
        except OSError:
            continue
        for name in entries:
            if name not in names:
                (mirror / name).symlink_to(os.path.join(d, name))
        dirs.append(str(mirror))
    return ":".join(dirs)
