"""The listener, the route table, the wrappers and the reply forms on the real binary."""

import pathlib
import re
import socket
import time
from email.utils import parsedate_to_datetime

import pytest

from harness import ADMIN_PASSWORD, session_token

ENVELOPE = '{{"error":true,"message":"{}","result":false}}\n'


def envelope(message):
    return ENVELOPE.format(message).encode()


@pytest.fixture(scope="module")
def admin(appliance):
    return appliance.login()


# Without a session: (method, path, status, what the reply must show).
ROUTING = [
    ("GET", "/", 200, "Вход - Sonarch"),
    ("GET", "/login", 200, "Вход - Sonarch"),
    ("GET", "/api/x", 200, "Вход - Sonarch"),  # no route of its own: the page, not JSON
    ("GET", "/no/such/page", 200, "Вход - Sonarch"),
    ("GET", "/static/", 404, "404 page not found\n"),
    ("GET", "/static/missing.js", 404, "404 page not found\n"),
    ("GET", "/recordings/", 303, ""),
    ("GET", "/api/users", 401, envelope("Unauthorized").decode()),
    ("POST", "/api/logout", 401, envelope("Unauthorized").decode()),
    ("GET", "/ws", 401, "Unauthorized\n"),
]


@pytest.mark.parametrize("method,path,status,shows", ROUTING)
def test_routing_without_session(appliance, method, path, status, shows):
    r = appliance.request(method, path)
    assert r.status == status, r.text
    assert shows in r.text


def test_pages_outside_the_api_redirect_to_the_login_page(appliance):
    r = appliance.request("GET", "/recordings/channel1/")
    assert r.status == 303
    assert r.header("Location") == "/login"


@pytest.mark.parametrize("path,location", [
    ("/recordings", "/recordings/"),
    ("/static", "/static/"),
    ("//api//users", "/api/users"),
    ("/api/./users?x=1", "/api/users?x=1"),
    ("/recordings/../../etc/passwd", "/etc/passwd"),
])
def test_cleaning_and_slash_redirects_come_before_any_wrapper(appliance, path, location):
    r = appliance.request("GET", path, headers={"Origin": "http://192.168.1.20"})
    assert r.status == 301
    assert r.header("Location") == location
    assert r.header("Access-Control-Allow-Origin") is None


def test_options_is_answered_by_cors_before_any_session_test(appliance):
    r = appliance.request("OPTIONS", "/api/users", headers={"Origin": "http://192.168.1.20:8080"})
    assert (r.status, r.body) == (200, b"")
    assert r.header("Access-Control-Allow-Origin") == "http://192.168.1.20:8080"
    assert r.header("Access-Control-Allow-Credentials") == "true"
    assert r.header("Access-Control-Allow-Methods") == "GET, POST, PUT, DELETE, OPTIONS"
    assert r.header("Access-Control-Allow-Headers") == "Content-Type, Authorization, X-Requested-With"
    foreign = appliance.request("OPTIONS", "/api/users", headers={"Origin": "http://203.0.113.5"})
    assert (foreign.status, foreign.body) == (200, b"")
    assert foreign.header("Access-Control-Allow-Origin") is None
    plain = appliance.request("GET", "/api/users")
    assert plain.header("Access-Control-Allow-Origin") == ""


def test_wrong_method_is_plain_405_after_both_wrappers(appliance, admin):
    assert appliance.request("GET", "/api/change-password").status == 401  # the wrapper comes first
    r = appliance.request("GET", "/api/change-password", cookie=admin)
    assert r.status == 405
    assert r.body == b"Method not allowed\n"
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("X-Content-Type-Options") == "nosniff"
    assert appliance.request("GET", "/api/login").body == b"Method not allowed\n"


def test_error_envelope_bytes(appliance):
    r = appliance.request("POST", "/api/login", body="not json", headers={"Content-Type": "application/json"})
    assert r.status == 400
    assert r.header("Content-Type") == "application/json"
    assert r.body == envelope("Invalid request body")
    r = appliance.request("POST", "/api/login", {"username": "admin", "password": ""})
    assert r.body == envelope("Username and password required")


def test_bodies_over_one_mebibyte_are_refused(appliance):
    r = appliance.request("POST", "/api/login", body="x" * (1024 * 1024 + 1),
                          headers={"Content-Type": "application/json"})
    assert r.status == 413
    assert r.body == envelope("Request body too large")


def test_static_files(appliance):
    css = appliance.request("GET", "/static/style.css")
    assert css.status == 200
    assert css.header("Content-Type") == "text/css"
    assert css.header("Cache-Control") == "no-cache, no-store, must-revalidate"
    for path in ("/static/api.js", "/static/js/modules/api.js", "/static/main.js", "/static/js/main.js"):
        r = appliance.request("GET", path)
        assert r.status == 200, path
        assert r.header("Content-Type") == "application/javascript"
    appliance.request("GET", "/static/nothing-here.js")
    appliance.wait_log("Static file not found: nothing-here.js")
    page = appliance.request("GET", "/login")
    assert page.header("Content-Type") == "text/html; charset=utf-8"
    assert page.header("Cache-Control") is None


def test_login_cookie_session_and_logout(appliance):
    r = appliance.request("POST", "/api/login", {"username": "admin", "password": ADMIN_PASSWORD},
                          headers={"User-Agent": "system-test"})
    assert r.status == 200
    assert r.body == b'{"message":"Login successful","role":"admin","status":"success","username":"admin"}\n'
    cookie = [c for c in r.cookies() if c.startswith("session_token=")][0]
    parts = [p.strip() for p in cookie.split(";")]
    token = parts[0].split("=", 1)[1]
    assert re.fullmatch(r"[0-9a-f]+", token)
    assert bytes.fromhex(token).decode().startswith("admin:")
    assert "Path=/" in parts and "HttpOnly" in parts and "SameSite=Lax" in parts
    assert not any(p.startswith("Max-Age") or p == "Secure" for p in parts)
    expires = parsedate_to_datetime([p for p in parts if p.startswith("Expires=")][0][8:])
    assert abs(expires.timestamp() - (time.time() + 24 * 3600)) < 120

    app = appliance.request("GET", "/", cookie=token)
    assert app.status == 200 and 'class="tab-btn' in app.text
    assert "Вход - Sonarch" in appliance.request("GET", "/login", cookie=token).text
    listing = appliance.request("GET", "/recordings/", cookie=token)
    assert listing.status == 200 and listing.header("Content-Type") == "text/html; charset=utf-8"

    other = appliance.login()
    out = appliance.request("POST", "/api/logout", cookie=token)
    assert out.status == 200
    assert out.body == b'{"message":"Successfully logged out","status":"logged_out"}\n'
    expired = [c for c in out.cookies() if c.startswith("session_token=")][0]
    assert expired.startswith("session_token=;")
    assert parsedate_to_datetime(expired.split("Expires=")[1].split(";")[0]).timestamp() < time.time()
    assert appliance.request("GET", "/api/users", cookie=token).status == 401
    assert "Вход - Sonarch" in appliance.request("GET", "/", cookie=token).text
    assert appliance.request("GET", "/api/users", cookie=other).status == 200
    appliance.wait_log("User logged out: admin from 127.0.0.1:")


def test_query_login_keeps_the_password_out_of_logs_and_caches(appliance):
    r = appliance.request("GET", "/auth?login=admin&password=" + ADMIN_PASSWORD)
    assert r.status == 200
    assert r.body == b'{"details":"","message":"","result":true}\n'
    assert r.header("Cache-Control") == "no-store"
    assert r.header("Referrer-Policy") == "no-referrer"
    assert session_token(r)
    bad = appliance.request("GET", "/auth?login=admin")
    assert bad.status == 400
    assert bad.json() == {"details": "Missing credentials", "message": "Необходимо указать login и password",
                          "result": False}
    assert bad.header("Cache-Control") == "no-store"
    assert appliance.request("POST", "/auth?login=admin&password=x").status == 405
    appliance.wait_log("Successful login for user: admin from")
    assert ADMIN_PASSWORD not in appliance.log()


def test_account_management_and_role_user(appliance, admin):
    created = appliance.request("POST", "/api/users", {"username": "operator1", "password": "Oper-123",
                                                       "role": "user"}, cookie=admin)
    assert created.status == 201
    assert created.body == b'{"message":"User operator1 created successfully","status":"created"}\n'
    dup = appliance.request("POST", "/api/users", {"username": "operator1", "password": "Oper-123"}, cookie=admin)
    assert dup.status == 409 and dup.body == envelope("user operator1 already exists")
    weak = appliance.request("POST", "/api/users", {"username": "weakling", "password": "abc123"}, cookie=admin)
    assert weak.status == 400

    listing = appliance.request("GET", "/api/users", cookie=admin).json()
    assert [u["username"] for u in listing][:2] == ["admin", "operator1"]
    assert all(list(u) == ["created_at", "last_login_at", "role", "username"] for u in listing)

    op = appliance.login("operator1", "Oper-123")
    for method in ("GET", "POST", "DELETE", "PUT"):
        r = appliance.request(method, "/api/users", {"username": "x"}, cookie=op)
        assert r.status == 403, method
        assert r.body == envelope("Forbidden: admin access required")
    # A client cannot lend itself another identity.
    forged = appliance.request("GET", "/api/users", cookie=op,
                               headers={"X-Role": "admin", "x-username": "admin", "X-USERNAME": "admin"})
    assert forged.status == 403

    assert appliance.request("DELETE", "/api/users", {"username": "admin"}, cookie=admin).status == 403
    gone = appliance.request("DELETE", "/api/users", {"username": "operator1"}, cookie=admin)
    assert gone.body == b'{"message":"User operator1 deleted successfully","status":"deleted"}\n'
    assert appliance.request("GET", "/api/users", cookie=op).status == 401


def test_password_change_uses_the_session_not_a_client_header(appliance, admin):
    appliance.request("POST", "/api/users", {"username": "changer", "password": "Chg-1234"}, cookie=admin)
    tok = appliance.login("changer", "Chg-1234")
    other = appliance.login("changer", "Chg-1234")
    r = appliance.request("POST", "/api/change-password", {"old_password": "Chg-1234", "new_password": "abcd"},
                          cookie=tok, headers={"X-Username": "admin"})
    assert r.status == 200, r.text
    assert appliance.request("GET", "/recordings/", cookie=tok).status == 200
    assert appliance.request("GET", "/recordings/", cookie=other).status == 303
    assert appliance.request("POST", "/api/login", {"username": "changer", "password": "abcd"}).status == 200
    assert appliance.request("POST", "/api/login", {"username": "admin", "password": ADMIN_PASSWORD}).status == 200
    wrong = appliance.request("POST", "/api/change-password", {"old_password": "nope", "new_password": "abcd"},
                              cookie=tok)
    assert wrong.status == 401 and wrong.body == envelope("Invalid old password")


@pytest.mark.parametrize("headers", [
    {"Sec-Fetch-Site": "cross-site"},
    {"Origin": "http://203.0.113.9"},
    {"Origin": "null"},
])
def test_cross_site_requests_are_refused(appliance, headers):
    tok = appliance.login()
    r = appliance.request("POST", "/api/logout", cookie=tok, headers=headers)
    assert r.status == 403
    assert r.body == envelope("Forbidden: cross-site request")
    assert appliance.request("GET", "/api/users", cookie=tok).status == 200, "the session must still be valid"
    same = appliance.request("POST", "/api/logout", cookie=tok,
                             headers={"Origin": "http://127.0.0.1", "Sec-Fetch-Site": "same-origin"})
    assert same.status == 200


def test_unknown_user_is_not_counted_and_control_characters_are_escaped(appliance):
    r = appliance.request("POST", "/api/login", {"username": "ghost\nFORGED LINE", "password": "x"})
    assert r.status == 401 and r.body == envelope("Invalid username or password")
    appliance.wait_log("Failed login attempt for user: ghost\\x0aFORGED LINE from 127.0.0.1:")
    assert not any(line.startswith("FORGED") for line in appliance.log().splitlines())


def test_dual_stack_listener(appliance):
    with socket.create_connection(("::1", 80), timeout=5) as s:
        s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 200 OK")


def exchange(data, timeout=10):
    """Sends raw bytes on one connection and reads until the server closes it (or the wait ends)."""
    with socket.create_connection(("127.0.0.1", 80), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got, True
                got += chunk
        except socket.timeout:
            return got, False
        except ConnectionResetError:
            return got, True


SECOND = b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("coding", [b"gzip", b"gzip, chunked", b"identity"])
def test_a_transfer_coding_other_than_chunked_is_400_and_the_end_of_the_connection(appliance, coding):
    got, closed = exchange(b"POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + b"\r\n\r\n"
                           + SECOND)
    assert closed
    assert got.startswith(b"HTTP/1.1 400 "), got
    assert got.count(b"HTTP/1.1 ") == 1, got


def test_a_chunked_body_is_read_and_the_connection_goes_on(appliance):
    body = b'{"username":"admin","password":""}'
    got, closed = exchange(b"POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n" + SECOND, timeout=3)
    assert not closed
    assert re.findall(rb"HTTP/1.1 (\d+) ", got) == [b"400", b"200"], got
    assert envelope("Username and password required") in got


@pytest.fixture(scope="module")
def recordings(appliance):
    """Files under the recordings directory, and links that stay inside or lead out of it."""
    rec = pathlib.Path(appliance.workdir) / "recordings"
    outside = pathlib.Path(appliance.workdir).parent / "outside"
    (rec / "hardening").mkdir(parents=True, exist_ok=True)
    outside.mkdir(exist_ok=True)
    (outside / "secret.txt").write_text("top secret")
    (rec / "hardening" / "page.html").write_text("<script>document.title='owned'</script>")
    (rec / "hardening" / "take.wav").write_bytes(b"0123456789")
    for name, target in (("inside", rec / "hardening"), ("inside.wav", rec / "hardening" / "take.wav"),
                         ("leak", outside), ("leak.txt", outside / "secret.txt")):
        link = rec / "hardening" / name
        if not link.is_symlink():
            link.symlink_to(target)
    return rec


def test_every_recordings_reply_forbids_sniffing_and_runs_sandboxed(appliance, admin, recordings):
    page = "/recordings/hardening/page.html"
    first = appliance.request("GET", page, cookie=admin)
    cases = [
        (page, {}, 200),
        ("/recordings/hardening/take.wav", {"Range": "bytes=2-4"}, 206),
        (page, {"If-Modified-Since": first.header("Last-Modified")}, 304),
        ("/recordings/hardening/take.wav", {"Range": "bytes=50-60"}, 416),
        ("/recordings/hardening/missing.wav", {}, 404),
        ("/recordings/hardening/leak.txt", {}, 404),
        ("/recordings/hardening", {}, 301),
        ("/recordings/hardening/", {}, 200),
    ]
    for path, headers, status in cases:
        r = appliance.request("GET", path, headers=headers, cookie=admin)
        assert r.status == status, path
        assert r.header("X-Content-Type-Options") == "nosniff", (path, status)
        assert r.header("Content-Security-Policy") == "sandbox", (path, status)
    assert first.header("Content-Type") == "text/html; charset=utf-8"


def test_the_recordings_listing_hides_links_that_lead_out(appliance, admin, recordings):
    listing = appliance.request("GET", "/recordings/hardening/", cookie=admin)
    assert listing.status == 200
    names = re.findall(r">([^<]*)</a>", listing.text)
    assert sorted(names) == ["inside.wav", "inside/", "page.html", "take.wav"], listing.text
    assert "top secret" not in listing.text
    assert appliance.request("GET", "/recordings/hardening/leak/secret.txt", cookie=admin).status == 404
