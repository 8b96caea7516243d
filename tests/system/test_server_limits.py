"""What one hostile client can take from the real binary: connections per address and in all (WebSockets
included), descriptors of ended WebSockets, memory for request bodies, and time for reading a request.

Other loopback addresses (127.0.0.x, reachable in the suite's namespace) stand in for other client
machines: a client socket bound to one of them reaches the appliance from that address.
"""

import http.client
import os
import resource
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness import Client, wait_port, wait_until

GET = b"GET /api/users HTTP/1.1\r\nHost: x\r\n\r\n"  # answered 401 at once: the cheapest full request
PER_ADDRESS = 64
IN_ALL = 512
BODY_BOUND = 8 << 20
WAVE_BOUND = 64 << 20  # what a wave of bodies may add, decoding included


@pytest.fixture(autouse=True)
def enough_descriptors():
    # Hundreds of client sockets live at once; the appliance keeps its own limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def start(sonarch, env=None):
    app = sonarch(env=env, ready=False)
    wait_port(app)
    return app, Client().login()


def connect(source, timeout=30):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", 80))
    return s


def read_head(s):
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:  # closed with our request unread
        pass
    return data


def read_reply(s):
    """One reply with a Content-Length body: (status, head, body); status 0 when the connection ended."""
    data = read_head(s)
    if b"\r\n\r\n" not in data:
        return 0, data, b""
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    try:
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    except ConnectionResetError:
        pass
    return int(head.split(b" ")[1]), head, body


def keep_alive(source):
    """A connection that made one request and now idles."""
    s = connect(source)
    s.sendall(GET)
    status, head, _ = read_reply(s)
    assert status == 401, head
    return s


def websocket(source, cookie):
    s = connect(source)
    s.sendall(b"GET /ws?channel=channel1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              b"Cookie: " + cookie.encode() + b"\r\n\r\n")
    return s, read_head(s)


def ended_without_reply(s, timeout=10):
    """True when the server closed the connection and sent nothing."""
    s.settimeout(timeout)
    try:
        s.sendall(GET)
        return s.recv(65536) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True


def still_open(s):
    """Whether the server has not closed the connection (whatever it sent so far is drained)."""
    s.settimeout(0)
    try:
        while True:
            if not s.recv(65536):
                return False
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False


def served(source):
    s = connect(source, timeout=10)
    try:
        s.sendall(GET)
        return read_reply(s)[0] == 401
    except (ConnectionResetError, BrokenPipeError):
        return False
    finally:
        s.close()


def operator_request(cookie, source="127.0.0.2"):
    """An operator's status request from another machine: (status, seconds until answered)."""
    t0 = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=30, source_address=(source, 0))
    try:
        conn.request("GET", "/api/status", headers={"Cookie": cookie})
        resp = conn.getresponse()
        resp.read()
        return resp.status, time.monotonic() - t0
    finally:
        conn.close()


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"{key} missing from /proc/{pid}/status")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))




def close_all(sockets):
    for s in sockets:
        s.close()


def test_one_address_gets_its_share_websockets_included(sonarch):
    app, operator = start(sonarch)
    held = []
    try:
        # 100 WebSockets from one session and address: its share is taken, the rest is closed unanswered.
        opened = refused = 0
        for _ in range(100):
            s, head = websocket("127.0.0.3", operator.cookie)
            held.append(s)
            if head.startswith(b"HTTP/1.1 101 "):
                opened += 1
            else:
                assert head == b"", head
                refused += 1
        assert (opened, refused) == (PER_ADDRESS, 100 - PER_ADDRESS)
        # A plain request from that address gets no slot either.
        extra = connect("127.0.0.3")
        held.append(extra)
        assert ended_without_reply(extra)
        # Other addresses are served; at most two threads per WebSocket remained.
        status, _ = operator_request(operator.cookie)
        assert status == 200
        assert proc_status(app.proc.pid, "Threads") < 2 * PER_ADDRESS + 60
    finally:
        close_all(held)
    # The share comes back as the connections end.
    wait_until(lambda: served("127.0.0.3"), what="the address's slots to come back")


def test_a_new_operator_gets_in_while_idle_keep_alives_and_websockets_fill_every_slot(sonarch):
    app, operator = start(sonarch)
    websockets_, idle = [], []
    try:
        for i in range(100):
            s, head = websocket(f"127.0.0.{10 + i // 50}", operator.cookie)
            websockets_.append(s)
            assert head.startswith(b"HTTP/1.1 101 "), head
        # 512 idle keep-alives from nine addresses: past the limit in all, each newcomer closes the
        # connection that has idled longest.
        for i in range(IN_ALL):
            idle.append(keep_alive(f"127.0.0.{20 + i // 60}"))

        status, seconds = operator_request(operator.cookie)
        assert status == 200
        assert seconds < 2, f"the operator waited {seconds:.1f}s"

        # The oldest idle keep-alives made room, nothing else did: every WebSocket is still open.
        wait_until(lambda: sum(not still_open(s) for s in idle) >= 100, what="the oldest keep-alives to close")
        closed = [i for i, s in enumerate(idle) if not still_open(s)]
        assert 100 <= len(closed) <= 102, closed
        assert max(closed) < 110, closed
        assert all(still_open(s) for s in websockets_)
        threads = proc_status(app.proc.pid, "Threads")
        print(f"operator answered in {seconds * 1000:.0f} ms; {len(closed)} keep-alives closed; {threads} threads")
        assert threads < 2 * IN_ALL + 60, threads
    finally:
        close_all(websockets_ + idle)


def test_connections_that_never_finish_their_header_make_room_for_the_operator(sonarch):
    app, operator = start(sonarch)
    partial = b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: "  # the header never ends
    stop = threading.Event()
    held, lock = [], threading.Lock()
    reconnects = [0]

    def attacker(address):
        """57 connections from one address, each sending half a header; a closed one is opened again."""
        mine = []
        while not stop.is_set():
            mine = [s for s in mine if still_open(s)]
            while len(mine) < 57 and not stop.is_set():
                try:
                    s = connect(address, timeout=5)
                    s.sendall(partial)
                except OSError:
                    break
                mine.append(s)
                with lock:
                    held.append(s)
                    reconnects[0] += 1
            time.sleep(0.05)

    attackers = [threading.Thread(target=attacker, args=(f"127.0.0.{20 + i}",)) for i in range(9)]
    for t in attackers:
        t.start()
    try:
        wait_until(lambda: reconnects[0] >= 9 * 57, what="the attackers' connections")
        time.sleep(1)
        times = []
        for _ in range(13):
            status, seconds = operator_request(operator.cookie)
            assert status == 200
            times.append(seconds)
            time.sleep(0.2)
        threads = proc_status(app.proc.pid, "Threads")
        print(f"operator answered in at most {max(times) * 1000:.0f} ms over {len(times)} requests; "
              f"{reconnects[0]} attacker connections; {threads} threads")
        assert max(times) < 2, times
        assert threads < 2 * IN_ALL + 60, threads
    finally:
        stop.set()
        for t in attackers:
            t.join()
        with lock:
            close_all(held)
    assert app.running()


def test_ended_websockets_give_their_descriptors_back_before_any_sweep(sonarch):
    app, operator = start(sonarch)
    cookie = operator.cookie.encode()
    close_frame = bytes([0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE9 ^ 2])  # 1001, masked

    def round_trip(_):
        s = connect("127.0.0.1", timeout=30)
        try:
            s.sendall(b"GET /ws?channel=channel1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: " + cookie + b"\r\n\r\n")
            data = b""
            while b'"type":"connected"' not in data:
                chunk = s.recv(65536)
                assert chunk, data
                data += chunk
            assert data.startswith(b"HTTP/1.1 101 "), data
            s.sendall(close_frame)
        finally:
            s.close()

    round_trip(0)
    wait_until(lambda: descriptors(app.proc.pid) == descriptors(app.proc.pid), what="a steady count")
    time.sleep(0.5)
    baseline = descriptors(app.proc.pid)
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(round_trip, range(1000)))
    # The sweep runs every five minutes: nothing but the connections' own ends may give them back.
    wait_until(lambda: descriptors(app.proc.pid) <= baseline, timeout=60,
             what=f"descriptors back to {baseline} (now {descriptors(app.proc.pid)})")
    status, _ = operator_request(operator.cookie)
    assert status == 200


def login_body(size, in_string=False):
    """A login request whose body is `size` bytes: blank space around short fields (what the listener
    holds), or with `in_string` one long password (what decoding it costs besides)."""
    if in_string:
        head, tail = b'{"username":"wave","password":"', b'"}'
        body = head + b"x" * (size - len(head) - len(tail)) + tail
    else:
        fields = b'"username":"wave","password":"x"'
        body = b"{" + b" " * (size - len(fields) - 2) + fields + b"}"
    assert len(body) == size
    return (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def wave(pid, request, count=500, addresses=9):
    """`count` connections spread over `addresses` client addresses send `request` at once: (peak
    resident bytes, statuses)."""
    peak = [proc_status(pid, "VmRSS") * 1024]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], proc_status(pid, "VmRSS") * 1024)
            time.sleep(0.005)

    start_line = threading.Barrier(count)

    def send(i):
        s = connect(f"127.0.0.{10 + i * addresses // count}", timeout=60)
        try:
            start_line.wait()
            try:
                s.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused mid-body: the 503 may still be readable
            return read_reply(s)[0]
        finally:
            s.close()

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        with ThreadPoolExecutor(max_workers=count) as pool:
            statuses = list(pool.map(send, range(count)))
    finally:
        done.set()
        sampler.join()
    return peak[0], statuses


def test_a_wave_of_large_bodies_stays_within_the_body_bound(sonarch):
    # ASan keeps freed blocks in quarantine (resident, reused by nothing): with it off, resident memory
    # shows what the appliance holds.
    env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))}
    app, operator = start(sonarch, env)
    pid = app.proc.pid
    # The same wave with bodies just over the size limit, refused before any of it is stored, before and
    # after: what 500 connections and their threads cost by themselves.
    def control_wave():
        peak, statuses = wave(pid, login_body((1 << 20) + 1))
        assert set(statuses) <= {413, 0} and 413 in statuses, statuses
        return peak

    control = control_wave()

    served = []
    done = threading.Event()

    def operate():
        while not done.is_set():
            served.append(operator_request(operator.cookie)[0])
            time.sleep(0.1)

    operating = threading.Thread(target=operate)
    operating.start()
    results = []
    try:
        # Blank space around short fields (what the listener holds), then one long string (what
        # decoding it costs besides), from nine addresses and from fifty.
        for in_string, addresses in ((False, 9), (True, 9), (True, 50)):
            results.append((in_string, addresses, *wave(pid, login_body(1 << 20, in_string), addresses=addresses)))
    finally:
        done.set()
        operating.join()
    control = max(control, control_wave())
    for in_string, addresses, peak, statuses in results:
        counts = sorted((k, statuses.count(k)) for k in set(statuses))
        print(f"resident memory at the peak: {control >> 20} MiB with refused bodies, {peak >> 20} MiB with "
              f"1 MiB {'strings' if in_string else 'bodies'} from {addresses} addresses; replies {counts}")
        assert statuses.count(503) > 0 and set(statuses) <= {401, 503, 0}, counts
        assert peak - control < WAVE_BOUND, f"{(peak - control) >> 20} MiB more than the control wave"
    assert served and set(served) == {200}, served
    assert Client().login().cookie  # and a login once the wave is over


def test_a_request_must_arrive_within_the_read_time_out_from_its_start(sonarch):
    app, _ = start(sonarch, {"SONARCH_TEST_TIMINGS": "httpReadTimeout=3000"})
    request = b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n"

    def trickle(s, seconds):
        """Sends the request a byte at a time over `seconds`; False once the server cut it."""
        step = seconds / len(request)
        try:
            for i in range(len(request)):
                s.sendall(request[i:i + 1])
                time.sleep(step)
        except (BrokenPipeError, ConnectionResetError):
            return False
        return True

    # The first request of a connection: silence, then a trickle that would end 4 s after the start.
    s = connect("127.0.0.1")
    time.sleep(2)
    trickle(s, 2)
    assert read_reply(s)[0] == 0, "the slow request must be cut, not answered"
    s.close()

    # A later request counts from its own first byte, however long the connection idled before.
    s = connect("127.0.0.1")
    s.sendall(request)
    assert read_reply(s)[0] == 200
    time.sleep(3.5)
    assert trickle(s, 1.5)
    assert read_reply(s)[0] == 200
    trickle(s, 4.5)
    assert read_reply(s)[0] == 0
    s.close()
    assert app.running()
