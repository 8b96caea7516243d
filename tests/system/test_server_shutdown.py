"""Orderly shutdown of the listener on the real binary."""

import signal
import socket
import time


def test_sigterm_waits_for_a_request_in_progress(make_appliance):
    a = make_appliance()
    body = b'{"username":"nobody","password":"x"}'
    s = socket.create_connection(("127.0.0.1", 80), timeout=30)
    s.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
              + str(len(body)).encode() + b"\r\n\r\n" + body[:10])
    idle = socket.create_connection(("127.0.0.1", 80), timeout=30)
    idle.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n")
    assert idle.recv(100).startswith(b"HTTP/1.1 200")
    time.sleep(0.2)

    a.proc.send_signal(signal.SIGTERM)
    a.wait_log("Shutting down server gracefully...")
    idle.settimeout(10)
    while idle.recv(65536):  # the idle connection is closed at once
        pass
    time.sleep(2)
    assert a.proc.poll() is None, "the open request must be waited for"

    s.sendall(body[10:])
    reply = b""
    while b"\r\n\r\n" not in reply or not reply.endswith(b"}\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    assert reply.startswith(b"HTTP/1.1 401"), reply
    assert b"Connection: close" in reply
    assert a.proc.wait(30) == 0
    log = a.log()
    order = ["Получен сигнал завершения, сохраняем состояния каналов...", "Shutting down server gracefully...",
             "Server stopped gracefully", "Завершаем работу..."]
    positions = [log.find(line) for line in order]
    assert all(p >= 0 for p in positions), log
    assert positions == sorted(positions), log


def test_sigint_right_after_start_still_ends_in_order(make_appliance):
    a = make_appliance()
    a.proc.send_signal(signal.SIGINT)
    assert a.proc.wait(30) == 0
    assert "Server stopped gracefully" in a.log()
