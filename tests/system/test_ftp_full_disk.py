"""An upload into a full file system is reported as a failure (452, the partial file removed), never as
"226 Transfer complete".
The FTP root is a 1 MB tmpfs mounted inside the suite's private mount namespace (ns/ wrapper)."""

import io
import os
import socket
import subprocess

import pytest

from ftputil import Control, ftp_login, pasv_address, start_appliance, start_ftp


@pytest.fixture
def small_root(tmp_path):
    if os.environ.get("SONARCH_PRIVATE_MOUNTS") != "1":
        pytest.fail("this suite mounts a tmpfs: run it through ns/test_ftp_full_disk.sh (a private mount namespace)")
    root = tmp_path / "root"
    root.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(root)], check=True)
    yield root
    subprocess.run(["umount", "-l", str(root)], check=False)


def test_stor_into_a_full_disk_answers_451(tmp_path, small_root):
    # No free-space reserve: this case is about the disk itself running full.
    app, http = start_appliance(tmp_path, {"SONARCH_TEST_TIMINGS": "ftpStoreReserveBytes=0,ftpStoreReservePercent=0"})
    try:
        start_ftp(http, small_root)
        c = Control()
        c.line()
        c.login()
        host, port = pasv_address(c.cmd("PASV"))
        data = socket.create_connection((host, port), timeout=30)
        assert c.cmd("STOR big.bin") == "150 Opening binary mode data connection"
        try:
            data.sendall(b"\xab" * (3 * 1024 * 1024))
        except OSError:
            pass  # the server may close the data connection as soon as the disk is full
        data.close()
        assert c.line() == "452 Insufficient storage space"
        assert not (small_root / "big.bin").exists()
        assert c.cmd("SYST") == "215 UNIX Type: L8", "the session goes on"
        c.close()

        # Once there is room again, an upload that fits completes with 226.
        with ftp_login() as f:
            assert f.storbinary("STOR small.bin", io.BytesIO(b"z" * 100000)).startswith("226")
        assert (small_root / "small.bin").read_bytes() == b"z" * 100000
    finally:
        app.kill()
