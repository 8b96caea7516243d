"""The event-log endpoints on the real binary over a "logs.json" written before start: the limit
table, the category filter and its null, the exact reply bytes, and clearing (the file is emptied and
ids go on rising)."""

import datetime
import json
import socket

import pytest

from harness import start_logged_in

CATEGORIES = ["RECORDING", "SMB", "VPN", "SETTINGS", "OPENVPN"]
LEVELS = ["INFO", "WARNING", "ERROR", "SETTINGS"]
COUNT = 3000


def entry(i):
    ts = datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=i, microseconds=i % 7)
    e = {"id": i, "timestamp": ts.isoformat().replace("+00:00", "Z"), "level": LEVELS[i % 4],
         "category": CATEGORIES[i % 5], "message": f"Событие №{i} <b>&"}
    if i % 3 == 0:
        e["details"] = f"подробности {i}"
    return e


@pytest.fixture
def api(sonarch, workdir):
    with open(workdir / "logs.json", "w", encoding="utf-8") as f:
        for i in range(1, COUNT + 1):
            f.write(json.dumps(entry(i), ensure_ascii=False) + "\n")
    app, client = start_logged_in(sonarch)
    yield app, client
    app.stop()


def file_entries(app):
    return [json.loads(line) for line in (app.workdir / "logs.json").read_text(encoding="utf-8").splitlines()]


def wire(value):
    """The appliance's JSON wire form."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") + "\n").encode()


def same_instant(a, b):
    parse = lambda t: datetime.datetime.fromisoformat(t.replace("Z", "+00:00"))
    return parse(a) == parse(b)


def check_entries(got, want):
    assert [list(e) for e in got] == [list(e) for e in want]  # key order, "details" only when set
    for g, w in zip(got, want):
        assert same_instant(g.pop("timestamp"), w.pop("timestamp"))
    assert got == want


@pytest.mark.parametrize("query,count", [
    ("", 500),
    ("?limit=0", 500),
    ("?limit=-3", 500),
    ("?limit=x", 500),
    ("?limit=2x", 500),
    ("?limit=", 500),
    ("?limit=2", 2),
    ("?limit=%2B7", 7),
    ("?limit=1200", 1200),
    ("?limit=99999999999999999999999", 500),
    ("?limit=9223372036854775807", None),  # in range: everything
])
def test_limit_table(api, query, count):
    app, c = api
    r = c.get("/api/logs" + query)
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    everything = file_entries(app)[::-1]
    want = everything if count is None else everything[:count]
    check_entries(r.json(), want)


def test_reply_bytes(api):
    app, c = api
    r = c.get("/api/logs?limit=3")
    want = file_entries(app)[::-1][:3]
    got = r.json()
    for g, w in zip(got, want):
        w["timestamp"] = g["timestamp"]  # the appliance writes the instant in its own zone
    assert r.body == wire(want)
    assert b"\\u003cb\\u003e\\u0026" in r.body


def raw_get(cookie, target, version):
    """The reply to one request as sent on the wire: status line, header fields in order, body."""
    with socket.create_connection(("127.0.0.1", 80), timeout=30) as s:
        s.sendall(f"GET {target} HTTP/{version}\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return lines[0], [tuple(f.split(": ", 1)) for f in lines[1:]], body


@pytest.mark.parametrize("query", ["?limit=3", "?limit=2500", "?category=VPN&limit=100000"])
def test_framing_carries_the_length_and_the_same_body(api, query):
    # Large replies used to go out chunked; every size now has its length, and the bytes stay.
    app, c = api
    status, fields, body = raw_get(c.cookie, "/api/logs" + query, "1.1")
    assert status == "HTTP/1.1 200 OK"
    cors = ["Access-Control-Allow-Origin", "Access-Control-Allow-Credentials", "Access-Control-Allow-Methods",
            "Access-Control-Allow-Headers"]
    assert [k for k, _ in fields] == cors + ["Content-Type", "Content-Length", "Connection", "Date"]
    assert dict(fields)["Content-Length"] == str(len(body))
    assert dict(fields)["Connection"] == "close"
    # An HTTP/1.0 reply ends with the connection, so its body is the server's bytes without framing.
    status10, _, body10 = raw_get(c.cookie, "/api/logs" + query, "1.0")
    assert status10 == "HTTP/1.0 200 OK"
    assert body == body10
    got = json.loads(body)
    if "category" in query:
        assert len(got) >= COUNT // 5 and {e["category"] for e in got} == {"VPN"}
    else:
        assert len(got) == int(query.split("=")[1])
    assert body == wire(got)


def test_category_filter_and_its_null(api):
    app, c = api
    r = c.get("/api/logs?category=SMB&limit=4")
    check_entries(r.json(), [e for e in file_entries(app)[::-1] if e["category"] == "SMB"][:4])
    r = c.get("/api/logs?category=SMB")
    assert len(r.json()) == 500 and {e["category"] for e in r.json()} == {"SMB"}
    r = c.get("/api/logs?category=OPENVPN&limit=100000")
    assert len(r.json()) == COUNT // 5
    for category in ("VIDEO", "SYSTEM", "smb"):  # byte for byte
        r = c.get("/api/logs?category=" + category)
        assert (r.status, r.body) == (200, b"null\n")


def test_clearing_empties_the_file_and_ids_go_on_rising(api):
    app, c = api
    highest = max(e["id"] for e in file_entries(app))
    assert highest >= COUNT
    r = c.post("/api/logs/clear")
    assert (r.status, r.json()) == (200, {"status": "ok"})
    assert (app.workdir / "logs.json").read_bytes() == b""
    assert c.get("/api/logs").body == b"[]\n"
    assert c.get("/api/logs?category=RECORDING").body == b"null\n"

    # A schedule save writes one settings event: its id follows the highest before the clear.
    assert c.post("/api/channel-schedule", {"channel_id": "channel1", "enabled": False}).status == 200
    got = c.get("/api/logs").json()
    assert [(e["id"], e["category"]) for e in got] == [(highest + 1, "SETTINGS")]
    assert [e["id"] for e in file_entries(app)] == [highest + 1]


def test_other_methods(api):
    app, c = api
    assert c.request("POST", "/api/logs").status == 405
    r = c.request("GET", "/api/logs/clear")
    assert (r.status, r.text) == (405, "Method not allowed\n")
    assert len(file_entries(app)) >= COUNT  # nothing cleared
