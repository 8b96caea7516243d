"""The FTP server of the real binary, started through its endpoints, against real clients (curl, lftp,
Python's ftplib over IPv4 and IPv6, tnftp) and raw control connections: the control lines, login, the
paths that must stay inside the root, listings, transfers that fail, passive data peers and the bounds
that hold against one hostile client.

One appliance serves the module; each test works in a directory of its own under the FTP root.
"""

import ftplib
import hashlib
import io
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from ftputil import (FTP_PASSWORD, FTP_PORT, FTP_USER, Control, epsv_port, ftp_login, pasv_address, reply,
                     start_appliance, start_ftp)

URL = f"ftp://{FTP_USER}:{FTP_PASSWORD}@127.0.0.1:{FTP_PORT}"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("ftp")
    # Short waits keep the time-out cases quick; the login pause stays 1 s.
    timings = "ftpDataConnTimeout=2000,ftpPassiveTimeout=4000,ftpDataStallTimeout=3000,ftpReplyTimeout=3000"
    app, http = start_appliance(tmp, {"SONARCH_TEST_TIMINGS": timings})
    root = tmp / "root"
    start_ftp(http, root)
    yield type("Server", (), {"app": app, "http": http, "root": root, "tmp": tmp})
    app.kill()


@pytest.fixture
def area(server, request):
    """A fresh directory under the root for one test; (local path, virtual path)."""
    name = request.node.name.replace("[", "_").replace("]", "").replace("/", "_")
    local = server.root / name
    if local.exists():
        shutil.rmtree(local)
    local.mkdir(parents=True)
    return local, "/" + name


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


# ---- the control connection ------------------------------------------------------------------------------

def test_control_lines(server, area):
    local, virt = area
    write(local / "file.txt", b"x")
    (local / "sub").mkdir()
    c = Control()
    # The greeting, byte for byte.
    assert c.sock.recv(100) == b"220 Welcome to Sonarch FTP Server\r\n"
    table = [
        # Before login only USER, PASS, SYST, FEAT and QUIT are served.
        ("LIST", "530 Not logged in"),
        ("PWD", "530 Not logged in"),
        ("CWD /", "530 Not logged in"),
        ("TYPE I", "530 Not logged in"),
        ("NOSUCH", "530 Not logged in"),
        ("AUTH TLS", "530 Not logged in"),
        ("SYST", "215 UNIX Type: L8"),
        ("PASS nothing-before-user", "530 Not logged in"),
        # Verbs in lower case.
        (f"user {FTP_USER}", "331 User name okay, need password"),
        (f"pass {FTP_PASSWORD}", "230 User logged in"),
        ("pwd", '257 "/" is current directory'),
        (f"CWD {virt}/sub/", f"250 Directory changed to {virt}/sub"),
        ("PWD", f'257 "{virt}/sub" is current directory'),
        ("CDUP", f"250 Directory changed to {virt}"),
        ("CWD file.txt", "550 Directory not found"),
        ("CWD /../../etc", "550 Directory not found"),
        ("CWD /", "250 Directory changed to /"),
        ("CWD ..", "250 Directory changed to /"),
        ("CDUP", "550 Already at root directory"),
        ("TYPE A N", "200 Type set to A N"),
        ("PORT 127,0,0,1,4,1", "502 Command not implemented"),
        ("EPRT |1|127.0.0.1|1025|", "502 Command not implemented"),
        ("REST 100", "502 Command not implemented"),
        ("SITE UTIME 20240101000000 x", "502 Command not implemented"),
        ("MLSD", "502 Command not implemented"),
        # A USER after a login logs the session out.
        ("USER someone", "331 User name okay, need password"),
        ("PWD", "530 Not logged in"),
        ("PASS wrong", "530 Not logged in"),
    ]
    for line, want in table:
        assert c.cmd(line) == want, line
    # FEAT: seven lines without REST STREAM, which is not built.
    c.send("FEAT\r\n")
    assert [c.line() for _ in range(6)] == ["211-Features:", " PASV", " EPSV", " SIZE", " MDTM", "211 End"]
    # Two command lines in one segment are both answered, in order.
    c.send(f"USER {FTP_USER}\r\nPASS {FTP_PASSWORD}\r\nSYST\r\n")
    assert [c.line(), c.line(), c.line()] == ["331 User name okay, need password", "230 User logged in",
                                             "215 UNIX Type: L8"]
    assert c.cmd("QUIT") == "221 Goodbye"
    assert c.closed()


def test_line_length_bound(server):
    c = Control()
    c.line()
    # A line of exactly 4096 bytes is a command; one byte more is refused and skipped to its line feed.
    assert c.cmd("SYST" + " " * 4092) == "215 UNIX Type: L8"
    assert c.cmd("SYST" + " " * 4093) == "500 Line too long"
    c.send("X" * 100000)
    c.send("Y" * 100000 + "\r\nSYST\r\n")
    assert c.line() == "500 Line too long"
    assert c.line() == "215 UNIX Type: L8"
    c.close()


def test_permission_flags(server, area):
    local, virt = area
    write(local / "f", b"data")
    c = Control().greeted().login()
    try:
        r = server.http.post("/api/ftp/settings", {"allow_upload": False, "allow_download": False})
        assert r.status == 200
        # The flags apply from the next command of a session that is already connected.
        for line, want in [
            (f"STOR {virt}/g", "550 Upload not allowed"),
            (f"DELE {virt}/f", "550 Delete not allowed"),
            (f"RMD {virt}", "550 Delete not allowed"),
            (f"MKD {virt}/new", "550 Create not allowed"),
            (f"RETR {virt}/f", "550 Download not allowed"),
            (f"SIZE {virt}/f", "213 4"),
        ]:
            assert c.cmd(line) == want, line
        assert (local / "f").exists() and not (local / "new").exists()
    finally:
        server.http.post("/api/ftp/settings", {"allow_upload": True, "allow_download": True})
    assert c.cmd(f"MKD {virt}/new") == "257 Directory created"
    c.close()


def test_login_pause_and_third_failure_closes(server):
    c = Control()
    c.line()
    for attempt in range(3):
        assert c.cmd(f"USER {FTP_USER}").startswith("331")
        began = time.monotonic()
        assert c.cmd("PASS wrong-password") == "530 Not logged in"
        assert time.monotonic() - began >= 0.9, "a wrong password is answered after a pause"
    assert c.closed(), "the third failure ends the session"
    # An empty user name never matches, even against an empty password field.
    c = Control()
    c.line()
    assert c.cmd("USER ") .startswith("331")
    assert c.cmd("PASS ") == "530 Not logged in"
    c.close()
    # The password never reaches the process log.
    assert "wrong-password" not in server.app.stderr()
    assert FTP_PASSWORD not in server.app.stderr()


def test_session_caps(server, area):
    """64 sessions in all and 8 per address. At a cap the oldest session that has not logged in makes
    room; only when every session there is logged in does one more get 421."""
    local, virt = area
    write(local / "f.txt", b"reached")
    held = []
    try:
        def curl_from(source):
            out = run(["curl", "-sS", "--max-time", "31", "--interface", source, f"{URL}{virt}/f.txt"])
            assert (out.returncode, out.stdout) == (0, b"reached"), (source, out.stderr)
            time.sleep(0.5)  # its session leaves the count right after the 221 of its QUIT

        # An address that holds 8 idle sockets: its own oldest one makes room for a real client.
        held = [Control(source="127.0.0.1") for _ in range(8)]
        assert all(c.line().startswith("220") for c in held)
        curl_from("127.0.0.1")
        assert held[0].closed(), "the address's oldest session that had not logged in made room"
        assert not held[1].closed(timeout=0.3)
        # 8 addresses x 8 idle sockets take every place; a real client from a ninth address still logs
        # in at once, and the oldest idle session goes.
        for addr in range(2, 9):
            for i in range(8):
                c = Control(source=f"127.0.0.{addr}")
                assert c.line().startswith("220"), (addr, i)
                held.append(c)
        c = Control(source="127.0.0.1")
        assert c.line().startswith("220")
        held.append(c)
        assert len(held) - 1 == 64
        curl_from("127.0.0.9")
        assert held[1].closed(), "the oldest session that had not logged in made room"
        assert not any(c.closed(timeout=0.05) for c in held[2:]), "no more sessions than needed were closed"
    finally:
        for c in held:
            c.close()
    # Logged-in sessions are never evicted: with 8 of them from one address, a ninth from there gets
    # 421; with 64 in all, the 65th does.
    held = []
    try:
        deadline = time.monotonic() + 30
        for addr in range(1, 9):
            for i in range(8):
                while True:
                    c = Control(source=f"127.0.0.{addr}")
                    first = c.line()
                    if first.startswith("220"):
                        break
                    c.close()  # a closed session of the part above may not have left the count yet
                    assert time.monotonic() < deadline, first
                    time.sleep(0.1)
                held.append(c.login())
            if addr == 1:
                extra = Control(source="127.0.0.1")
                assert extra.line() == "421 Too many connections"
                assert extra.closed()
        assert len(held) == 64
        extra = Control(source="127.0.0.9")
        assert extra.line() == "421 Too many connections"
        assert extra.closed()
    finally:
        for c in held:
            c.cmd("QUIT")
            c.close()
    # Freed places are taken again.
    deadline = time.monotonic() + 30
    while True:
        c = Control(source="127.0.0.1")
        first = c.line()
        c.close()
        if first.startswith("220") or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert first.startswith("220")


def test_failed_logins_slow_the_address_down(server):
    """After 3 failed logins an address waits 1 s more per further failure; other addresses do not; each
    failure is logged once with the address and never with the password."""
    source = "127.0.0.20"
    log_start = len(server.app.stderr())

    def attempt(c, password):
        assert c.cmd(f"USER {FTP_USER}").startswith("331")
        began = time.monotonic()
        answer = c.cmd(f"PASS {password}")
        return answer, time.monotonic() - began

    c = Control(source=source).greeted()
    for _ in range(3):
        answer, took = attempt(c, "guess-one")
        assert answer == "530 Not logged in" and took >= 0.9
    assert c.closed()
    c = Control(source=source).greeted()
    for extra in (1, 2):
        answer, took = attempt(c, "guess-two")
        assert answer == "530 Not logged in"
        assert took >= 0.9 + extra, (extra, took)
    # Another address is not slowed down.
    other = Control(source="127.0.0.21").greeted()
    answer, took = attempt(other, "guess-three")
    assert answer == "530 Not logged in" and took < 0.9 + 1
    other.close()
    # The right password still logs in from the slowed address (after its wait).
    c.close()
    c = Control(source=source).greeted()
    assert attempt(c, FTP_PASSWORD)[0] == "230 User logged in"
    c.close()
    log = server.app.stderr()[log_start:]
    assert log.count(f"FTP login failed from {source}") == 5
    assert log.count("FTP login failed from 127.0.0.21") == 1
    assert "guess-" not in server.app.stderr()


def test_guessing_from_many_addresses_is_slow(server):
    """8 addresses x 8 sessions guessing for 10 s get few answers (without the per-address wait, 630)."""
    import threading

    stop_at = time.monotonic() + 10
    answered = []
    lock = threading.Lock()

    def guesser(source):
        while time.monotonic() < stop_at:
            try:
                c = Control(source=source, timeout=15)
                if not c.line().startswith("220"):
                    c.close()
                    continue
                while time.monotonic() < stop_at:
                    c.cmd(f"USER {FTP_USER}")
                    if c.cmd("PASS not-it") != "530 Not logged in":
                        break
                    with lock:
                        answered.append(source)
                c.close()
            except OSError:
                pass

    threads = [threading.Thread(target=guesser, args=(f"127.0.1.{a}",)) for a in range(1, 9) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    print(f"answered guesses in 10 s from 8 addresses: {len(answered)}")
    assert 0 < len(answered) < 200


# ---- real clients ----------------------------------------------------------------------------------------

PAYLOAD = os.urandom(3 * 1024 * 1024 + 17)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=120, **kw)


def client_curl(area, workdir):
    local, virt = area
    out = run(["curl", "-sS", f"{URL}{virt}/sub/"])
    assert out.returncode == 0, out.stderr
    # curl turns the listing's CR LF into LF (ASCII mode).
    assert out.stdout.decode().endswith(" data.bin\n")
    names = run(["curl", "-sS", "--list-only", f"{URL}{virt}/sub/"])
    assert names.stdout == b"data.bin\n"
    got = run(["curl", "-sS", f"{URL}{virt}/sub/data.bin"])
    assert got.returncode == 0 and got.stdout == PAYLOAD
    src = write(workdir / "up.bin", PAYLOAD[::-1])
    up = run(["curl", "-sS", "-T", str(src), "--ftp-create-dirs", f"{URL}{virt}/made/deeper/"])
    assert up.returncode == 0, up.stderr
    assert (local / "made" / "deeper" / "up.bin").read_bytes() == PAYLOAD[::-1]
    rm = run(["curl", "-sS", "-o", "/dev/null", "-Q", f"DELE {virt}/made/deeper/up.bin",
              "-Q", f"RMD {virt}/made", f"{URL}/"])
    assert rm.returncode == 0, rm.stderr
    assert not (local / "made").exists()


def client_lftp(area, workdir):
    local, virt = area
    src = write(workdir / "up.bin", PAYLOAD[::-1])
    script = (f"set ftp:ssl-allow no; set net:max-retries 1; open -u {FTP_USER},{FTP_PASSWORD} -p {FTP_PORT} "
              f"127.0.0.1; cd {virt}; ls sub; get sub/data.bin -o {workdir}/got.bin; mkdir made; "
              f"put {src} -o made/up.bin; ls made")
    out = run(["lftp", "-c", script])
    assert out.returncode == 0, out.stderr
    assert b" data.bin" in out.stdout and b" up.bin" in out.stdout
    assert (workdir / "got.bin").read_bytes() == PAYLOAD
    assert (local / "made" / "up.bin").read_bytes() == PAYLOAD[::-1]
    out = run(["lftp", "-c", f"set ftp:ssl-allow no; open -u {FTP_USER},{FTP_PASSWORD} -p {FTP_PORT} 127.0.0.1; "
                             f"cd {virt}; rm made/up.bin; rmdir made"])
    assert out.returncode == 0, out.stderr
    assert not (local / "made").exists()


def ftplib_session(area, host):
    local, virt = area
    with ftp_login(host=host) as f:
        f.cwd(virt)
        listing = []
        f.retrlines("LIST sub", listing.append)
        assert len(listing) == 1 and listing[0].endswith(" data.bin")
        assert f.nlst("sub") == ["data.bin"]
        got = io.BytesIO()
        assert f.retrbinary("RETR sub/data.bin", got.write).startswith("226")
        assert got.getvalue() == PAYLOAD
        assert f.mkd("made") == ""  # "Directory created" names no path
        assert f.storbinary("STOR made/up.bin", io.BytesIO(PAYLOAD[::-1])).startswith("226")
        assert (local / "made" / "up.bin").read_bytes() == PAYLOAD[::-1]
        assert f.size("made/up.bin") == len(PAYLOAD)
        assert f.delete("made/up.bin").startswith("250")
        assert f.rmd("made").startswith("250")
    assert not (local / "made").exists()


def client_ftplib_ipv4(area, workdir):
    ftplib_session(area, "127.0.0.1")


def client_ftplib_ipv6(area, workdir):
    ftplib_session(area, "::1")  # ftplib uses EPSV over IPv6


def client_tnftp(area, workdir):
    local, virt = area
    src = write(workdir / "up.bin", PAYLOAD[::-1])
    script = (f"cd {virt}\nls sub\nget sub/data.bin {workdir}/got.bin\nmkdir made\nput {src} made/up.bin\n"
              f"delete made/up.bin\nrmdir made\nmkdir kept\nbye\n")
    out = run(["ftp", "-n", "-v", f"{URL}/"], input=script.encode(), cwd=workdir)
    assert out.returncode == 0, out.stderr
    text = out.stdout.decode()
    assert " data.bin" in text and "226 Transfer complete" in text, text
    assert (workdir / "got.bin").read_bytes() == PAYLOAD
    assert "250 File deleted" in text and "250 Directory removed" in text, text
    assert "up.bin" not in os.listdir(local) and not (local / "made").exists()
    assert (local / "kept").is_dir()


@pytest.mark.parametrize("client", [client_curl, client_lftp, client_ftplib_ipv4, client_ftplib_ipv6, client_tnftp],
                         ids=["curl", "lftp", "ftplib-ipv4", "ftplib-ipv6", "tnftp"])
def test_real_clients(server, area, tmp_path, client):
    local, _ = area
    write(local / "sub" / "data.bin", PAYLOAD)
    client(area, tmp_path)


# ---- paths -------------------------------------------------------------------------------------------------

def test_paths_stay_inside_the_root(server, area, tmp_path):
    local, virt = area
    outside = tmp_path / "outside"
    write(outside / "secret.txt", b"secret")
    (outside / "dir").mkdir()
    write(local / "in.txt", b"inside")
    (local / "linkdir").symlink_to(outside)
    (local / "linkfile").symlink_to(outside / "secret.txt")
    (local / "dangling").symlink_to(outside / "created-through-link")
    (local / "inlink").symlink_to(local / "in.txt")
    with ftp_login() as f:
        f.cwd(virt)
        table = [
            ("CWD ../../../..", "250 Directory changed to /"),
            (f"CWD {virt}", f"250 Directory changed to {virt}"),
            ("SIZE ../../../../../etc/passwd", "550 File not found"),
            (f"SIZE /{local.name}/../{local.name}/in.txt", "213 6"),
            ("SIZE inlink", "213 6"),
            ("CWD linkdir", "550 Directory not found"),
            ("SIZE linkdir/secret.txt", "550 File not found"),
            ("SIZE linkfile", "550 File not found"),
            ("MDTM linkfile", "550 File not found"),
            ("RETR linkfile", "550 File not found"),
            ("DELE linkfile", "550 Can't delete file"),
            ("RMD linkdir", "550 Can't remove directory"),
            ("MKD linkdir/new", "550 Can't create directory"),
            ("DELE /", "550 Can't delete file"),
            ("DELE ..", "550 Can't delete file"),
            ("RMD /", "550 Can't remove directory"),
            ("RMD ../..", "550 Can't remove directory"),
        ]
        for line, want in table:
            assert reply(f, line) == want, line
        # STOR through a link out of the root, or a dangling one, creates nothing outside.
        for name in ("linkdir/new.txt", "dangling", "linkfile"):
            with pytest.raises(ftplib.error_perm, match="550 Can't create file"):
                f.storbinary(f"STOR {name}", io.BytesIO(b"payload"))
        # LIST of a link out of the root.
        with pytest.raises(ftplib.error_perm, match="550 File not found"):
            f.retrlines("LIST linkdir", lambda line: None)
        # RMD and DELE of "" at the root.
        f.cwd("/")
        assert reply(f, "RMD") == "550 Can't remove directory"
        assert reply(f, "DELE") == "550 Can't delete file"
    assert (outside / "secret.txt").read_bytes() == b"secret"
    assert sorted(os.listdir(outside)) == ["dir", "secret.txt"]
    assert server.root.is_dir() and (local / "in.txt").exists()


def test_rmd_removes_links_not_their_targets(server, area, tmp_path):
    local, virt = area
    target = local / "keep"
    write(target / "inner.txt", b"kept")
    victim = local / "victim"
    write(victim / "a" / "b" / "c.txt", b"x")
    (victim / "to-keep").symlink_to(target)
    with ftp_login() as f:
        assert f.rmd(f"{virt}/victim").startswith("250")
        assert reply(f, f"RMD {virt}/never-was") == "250 Directory removed"
    assert not victim.exists()
    assert (target / "inner.txt").read_bytes() == b"kept"


def test_list_argument(server, area):
    local, virt = area
    (local / "sub").mkdir(mode=0o755)
    os.chmod(local / "sub", 0o755)
    write(local / "sub" / "b.txt", b"12345")
    write(local / "sub" / "a.txt", b"1")
    os.chmod(local / "sub" / "a.txt", 0o644)
    (local / "sub" / "dir").mkdir()
    os.chmod(local / "sub" / "dir", 0o755)
    with ftp_login() as f:
        f.cwd(virt)

        def listing(cmd):
            lines = []
            f.retrlines(cmd, lines.append)
            return lines

        sub = listing("LIST sub")
        assert [l.split()[-1] for l in sub] == ["a.txt", "b.txt", "dir"]
        assert sub[0].startswith("-rw-r--r-- 1 owner group 1 ")
        assert sub[2].startswith("drwxr-xr-x 1 owner group ")
        assert listing("LIST -la sub") == sub
        assert listing("LIST -l -a sub/") == sub
        assert listing(f"LIST {virt}/sub") == sub
        assert [l.split()[-1] for l in listing("LIST")] == ["sub"]
        assert [l.split()[-1] for l in listing("LIST -la")] == ["sub"]
        one = listing("LIST sub/b.txt")
        assert len(one) == 1 and one[0].startswith("-") and " 1 owner group 5 " in one[0]
        assert one[0].split()[-1] == "b.txt"
        assert listing("NLST sub") == ["a.txt", "b.txt", "dir"]
        assert listing("NLST -a sub") == ["a.txt", "b.txt", "dir"]
        # A missing path answers 550 before any 150 or data connection.
        f.sendcmd("PASV")
        assert reply(f, "LIST missing") == "550 File not found"
        assert reply(f, "NLST -l missing") == "550 File not found"


def test_file_commands(server, area):
    local, virt = area
    write(local / "old.txt", b"old contents that are longer")
    with ftp_login() as f:
        f.cwd(virt)
        assert f.storbinary("STOR old.txt", io.BytesIO(b"new")).startswith("226")
        assert (local / "old.txt").read_bytes() == b"new"
        with pytest.raises(ftplib.error_perm, match="550 Can't create file"):
            f.storbinary("STOR nodir/x.txt", io.BytesIO(b"x"))
        assert f.mkd("a/b/c") == ""
        assert (local / "a" / "b" / "c").is_dir()
        assert reply(f, "MKD a/b") == "257 Directory created"
        assert reply(f, "MKD old.txt") == "550 Can't create directory"
        assert reply(f, f"SIZE a") == f"213 {os.stat(local / 'a').st_size}"
        assert reply(f, "SIZE none") == "550 File not found"
        mtime = time.localtime(os.stat(local / "old.txt").st_mtime)
        assert reply(f, "MDTM old.txt") == "213 " + time.strftime("%Y%m%d%H%M%S", mtime)
        with pytest.raises(ftplib.error_perm, match="550 File not found"):
            f.retrbinary("RETR a", lambda b: None)
        assert reply(f, "DELE a/b/c") == "250 File deleted"  # an empty directory goes too
        assert reply(f, "DELE a") == "550 Can't delete file"
        assert reply(f, "DELE gone") == "550 Can't delete file"


# ---- data connections ----------------------------------------------------------------------------------------

def retr_over(c, address, path, want):
    """RETR on the raw session through a data connection to `address`."""
    with socket.create_connection(address, timeout=10) as d:
        assert c.cmd(f"RETR {path}") == "150 Opening binary mode data connection"
        assert d.recv(100) == want
    assert c.line() == "226 Transfer complete"


def test_transfer_without_pasv_and_repeated_pasv(server, area):
    local, virt = area
    write(local / "f", b"x")
    c = Control().greeted().login()
    assert c.cmd(f"CWD {virt}").startswith("250")
    # No PASV: 150, then after the wait 425, and nothing more.
    assert c.cmd("LIST") == "150 Opening ASCII mode data connection"
    assert c.line() == "425 Can't open data connection"
    # Two PASV in a row: only the second listener is used; the first one's port stops accepting.
    first = pasv_address(c.cmd("PASV"))
    second = pasv_address(c.cmd("PASV"))
    time.sleep(0.5)
    with pytest.raises(OSError):
        socket.create_connection(first, timeout=5).recv(1)
    with socket.create_connection(second, timeout=10) as d:
        assert c.cmd("NLST") == "150 Opening ASCII mode data connection"
        assert d.recv(100) == b"f\r\n"
    assert c.line() == "226 Transfer complete"
    # A passive listener ends with its session.
    third = pasv_address(c.cmd("PASV"))
    assert c.cmd("QUIT") == "221 Goodbye"
    c.close()
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(third, timeout=2).close()
        except OSError:
            break
        assert time.monotonic() < deadline, "the passive listener outlived its session"
        time.sleep(0.1)


def test_epsv_and_ipv6_pasv(server, area):
    local, virt = area
    write(local / "f", b"hello")
    c = Control().greeted().login()
    text = c.cmd("EPSV")
    assert text.startswith("229 Entering Extended Passive Mode (|||") and text.endswith("|)")
    retr_over(c, ("127.0.0.1", epsv_port(text)), f"{virt}/f", b"hello")
    c.close()
    # Over ::1 PASV announces 127.0.0.1, and that address is accepted as the same client.
    c = Control(host="::1").greeted().login()
    text = c.cmd("PASV")
    host, port = pasv_address(text)
    assert text.startswith("227 Entering Passive Mode (127,0,0,1,")
    retr_over(c, (host, port), f"{virt}/f", b"hello")
    c.close()


def test_foreign_data_peer_is_refused(server, area):
    local, virt = area
    write(local / "f", b"for the client only")
    c = Control(source="127.0.0.1").greeted().login()
    host, port = pasv_address(c.cmd("PASV"))
    foreign = socket.socket()
    foreign.bind(("127.0.0.2", 0))
    foreign.settimeout(10)
    foreign.connect((host, port))
    # The listener closes the stranger and keeps waiting for the client.
    assert foreign.recv(100) == b""
    foreign.close()
    retr_over(c, (host, port), f"{virt}/f", b"for the client only")
    c.close()


def test_client_reset_mid_retr_answers_426(server, area):
    local, virt = area
    big = local / "big.bin"
    with open(big, "wb") as fh:
        fh.truncate(256 * 1024 * 1024)
    c = Control().greeted().login()
    host, port = pasv_address(c.cmd("PASV"))
    d = socket.create_connection((host, port), timeout=10)
    assert c.cmd(f"RETR {virt}/big.bin") == "150 Opening binary mode data connection"
    assert len(d.recv(65536)) > 0
    d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    d.close()  # a reset
    assert c.line() == "426 Connection closed; transfer aborted"
    assert c.cmd("SYST") == "215 UNIX Type: L8"
    c.close()


def test_stop_keeps_sessions(server, area):
    local, virt = area
    write(local / "f", b"still here")
    with ftp_login() as f:
        r = server.http.post("/api/ftp/stop")
        assert r.json() == {"running": False, "status": "stopped"}
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", FTP_PORT), timeout=5)
        got = io.BytesIO()
        f.retrbinary(f"RETR {virt}/f", got.write)
        assert got.getvalue() == b"still here"
        assert f.nlst(virt) == ["f"]
    r = server.http.post("/api/ftp/start")
    assert r.json() == {"running": True, "status": "started"}
    with ftp_login() as f:
        assert f.pwd() == "/"


# ---- every wait is bounded -----------------------------------------------------------------------------------

def test_waits_are_bounded(server, area):
    local, virt = area
    c = Control().greeted().login()
    # A passive listener nobody connects to closes after the passive time-out.
    host, port = pasv_address(c.cmd("PASV"))
    time.sleep(6)
    with pytest.raises(OSError):
        socket.create_connection((host, port), timeout=5).recv(1)
    # A data connection that stalls mid-upload fails the transfer with 426, and nothing says 226.
    host, port = pasv_address(c.cmd("PASV"))
    d = socket.create_connection((host, port), timeout=30)
    assert c.cmd(f"STOR {virt}/stalled.bin") == "150 Opening binary mode data connection"
    d.sendall(b"part of it")
    began = time.monotonic()
    assert c.line() == "426 Connection closed; transfer aborted"
    assert time.monotonic() - began < 30
    d.close()
    # A download the client stops reading fails the same way.
    with open(local / "big.bin", "wb") as fh:
        fh.truncate(64 * 1024 * 1024)
    host, port = pasv_address(c.cmd("PASV"))
    d = socket.create_connection((host, port), timeout=30)
    assert c.cmd(f"RETR {virt}/big.bin") == "150 Opening binary mode data connection"
    assert c.line() == "426 Connection closed; transfer aborted"
    d.close()
    c.close()


def test_client_that_reads_no_replies_is_dropped(server):
    c = Control().greeted().login()
    # Commands keep coming but no reply is read. Once the replies have filled every buffer and stopped
    # moving for the reply time-out, the session ends (a reset), instead of blocking its thread for good.
    c.sock.settimeout(120)
    with pytest.raises((ConnectionResetError, BrokenPipeError)):
        for _ in range(200):
            c.sock.sendall(b"SYST\r\n" * 100000)
    c.close()
