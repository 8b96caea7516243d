"""An FTP upload never takes the room the recordings need: STOR refuses to start, and stops with the
partial file removed, where the file system's free space would fall below the reserve (the larger of
a size and a share of the file system; the test shrinks both). The recordings file system is a 20 MB
tmpfs mounted inside the suite's private mount namespace (ns/ wrapper)."""

import io
import os
import socket
import subprocess

import pytest

from ftputil import Control, ftp_login, pasv_address, start_appliance, start_ftp

MIB = 1024 * 1024


@pytest.fixture
def small_disk(tmp_path):
    if os.environ.get("SONARCH_PRIVATE_MOUNTS") != "1":
        pytest.fail("this suite mounts a tmpfs: run it through ns/test_ftp_store_reserve.sh")
    root = tmp_path / "disk"
    root.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", str(root)], check=True)
    yield root
    subprocess.run(["umount", "-l", str(root)], check=False)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def appliance(tmp_path, reserve_bytes, reserve_percent):
    timings = f"ftpStoreReserveBytes={reserve_bytes},ftpStoreReservePercent={reserve_percent}"
    return start_appliance(tmp_path, {"SONARCH_TEST_TIMINGS": timings})


@pytest.mark.parametrize("reserve_bytes,reserve_percent", [(4 * MIB, 0), (0, 20)], ids=["bytes", "percent"])
def test_upload_stops_at_the_reserve(tmp_path, small_disk, reserve_bytes, reserve_percent):
    reserve = max(reserve_bytes, 20 * MIB * reserve_percent // 100)
    app, http = appliance(tmp_path, reserve_bytes, reserve_percent)
    try:
        start_ftp(http, small_disk)
        # 30 MB into 20 MB: stopped with 452, the partial file removed, the reserve still free.
        c = Control().greeted().login()
        host, port = pasv_address(c.cmd("PASV"))
        data = socket.create_connection((host, port), timeout=30)
        assert c.cmd("STOR big.bin") == "150 Opening binary mode data connection"
        try:
            data.sendall(b"\xab" * (30 * MIB))
        except OSError:
            pass  # the server closes the data connection once it stops the upload
        data.close()
        assert c.line() == "452 Insufficient storage space"
        assert not (small_disk / "big.bin").exists()
        assert free_bytes(small_disk) >= reserve
        c.close()
        # An upload that fits above the reserve still completes.
        with ftp_login() as f:
            assert f.storbinary("STOR small.bin", io.BytesIO(b"z" * MIB)).startswith("226")
        assert (small_disk / "small.bin").stat().st_size == MIB

        # With the free space already at the reserve (the recorder filled the disk), STOR does not start:
        # 452 at once, no 150, and the session goes on.
        (small_disk / "recording.wav").write_bytes(b"\0" * (free_bytes(small_disk) - reserve + 4096))
        assert free_bytes(small_disk) < reserve
        c = Control().greeted().login()
        host, port = pasv_address(c.cmd("PASV"))
        data = socket.create_connection((host, port), timeout=30)
        assert c.cmd("STOR more.bin") == "452 Insufficient storage space"
        assert not (small_disk / "more.bin").exists()
        assert c.cmd("SYST") == "215 UNIX Type: L8"
        data.close()
        c.close()
        # Downloads are not affected.
        with ftp_login() as f:
            got = io.BytesIO()
            assert f.retrbinary("RETR small.bin", got.write).startswith("226")
            assert got.getvalue() == b"z" * MIB
    finally:
        app.kill()
