"""FTP sessions that never log in are bounded in time, and a transfer command that waits for a data
connection that cannot come ends with its session. The real binary with a short login time-out and a
long data-connection wait, so either bound shows plainly."""

import time

import pytest

from ftputil import Control, start_appliance, start_ftp

LOGIN_TIMEOUT = 2.0


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("ftp")
    app, http = start_appliance(tmp, {"SONARCH_TEST_TIMINGS": "ftpLoginTimeout=2000,ftpDataConnTimeout=60000"})
    start_ftp(http, tmp / "root")
    yield app
    app.kill()


def test_sessions_not_logged_in_are_closed_after_the_login_timeout(server):
    idle = Control().greeted()
    named = Control().greeted()
    assert named.cmd("USER ftpuser").startswith("331")
    logged_in = Control().greeted().login()
    logged_out = Control().greeted().login()
    assert logged_out.cmd("USER someone").startswith("331")  # ends the login: the bound applies again
    for c in (idle, named, logged_out):
        c.sock.settimeout(LOGIN_TIMEOUT + 10)
        assert c.line() == "421 Login timeout"
        assert c.closed()
    # A logged-in session has no idle time-out.
    time.sleep(LOGIN_TIMEOUT)
    assert logged_in.cmd("SYST") == "215 UNIX Type: L8"
    for c in (idle, named, logged_in, logged_out):
        c.close()


def test_wait_without_pasv_ends_with_the_session(server):
    """8 logged-in sessions from one address send LIST without PASV and hang up: their places are free
    again at once, not after the 60 s wait."""
    source = "127.0.0.30"
    for _ in range(8):
        c = Control(source=source).greeted().login()
        assert c.cmd("LIST") == "150 Opening ASCII mode data connection"
        c.close()
    deadline = time.monotonic() + 10
    while True:
        c = Control(source=source)
        first = c.line()
        c.close()
        if first.startswith("220"):
            break
        assert first == "421 Too many connections"
        assert time.monotonic() < deadline, "the sessions still hold their places"
        time.sleep(0.2)
