"""A real Samba (smbd) on loopback at a high port with every state directory of its own, for the SMB
suites and the day soak benchmark; stopped by its pid."""

import os
import pathlib
import signal
import socket
import subprocess

from harness import wait_until

SMB_USER = "root"
SMB_PASSWORD = "E2e-Secr3t!pw"
SHARE = "rec"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]




class Samba:
    """smbd on 127.0.0.1 at a high port with every state directory under `root`, stopped by its pid."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.port = free_port()
        self.share = self.root / "share"
        self.proc = None
        for d in ("private", "lock", "state", "cache", "pid", "ncalrpc", "log", "share"):
            (self.root / d).mkdir(parents=True, exist_ok=True)
        b = self.root
        (b / "smb.conf").write_text(
            f"""[global]
server role = standalone server
smb ports = {self.port}
interfaces = 127.0.0.1
bind interfaces only = yes
disable netbios = yes
passdb backend = tdbsam:{b}/private/passdb.tdb
private dir = {b}/private
lock directory = {b}/lock
state directory = {b}/state
cache directory = {b}/cache
pid directory = {b}/pid
ncalrpc dir = {b}/ncalrpc
log file = {b}/log/log.%m
map to guest = never
load printers = no
printing = bsd
printcap name = /dev/null
disable spoolss = yes
server min protocol = SMB2_10
[{SHARE}]
path = {b}/share
read only = no
valid users = {SMB_USER}
"""
        )
        subprocess.run(
            ["smbpasswd", "-c", str(b / "smb.conf"), "-s", "-a", SMB_USER],
            input=f"{SMB_PASSWORD}\n{SMB_PASSWORD}\n",
            text=True,
            check=True,
            capture_output=True,
        )

    def accepts(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def start(self):
        log = open(self.root / "log" / "smbd.out", "ab")
        # smbd signals its whole process group when it ends: a session of its own keeps us out of it.
        self.proc = subprocess.Popen(
            ["smbd", "-F", "--no-process-group", "-s", str(self.root / "smb.conf")],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
            start_new_session=True,
        )
        wait_until(self.accepts, 30, "smbd did not accept")

    def stop(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # whatever smbd started in its group
        except ProcessLookupError:
            pass
        self.proc = None
        # smbd starts samba-dcerpcd on demand in a session of its own; it runs with our configuration.
        marker = f"--configfile={self.root / 'smb.conf'}".encode()
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                args = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if marker in args:
                try:
                    os.kill(int(entry.name), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        wait_until(lambda: not self.accepts(), 15, "smbd port still open")
