"""Clock and time zone endpoints on the real binary, in namespaces of the suite's own
(ns/test_admin_time.sh): ntpdate, timedatectl and hwclock are doubles whose outcome the test sets; the
zone is switched by the real ln on an overlaid /etc; a real "date -s" fails there for want of the right."""

import os
import pathlib

import pytest

from adminutil import clear_fakes_log, fakes_log, outcomes  # noqa: F401
from harness import error_envelope, start_logged_in

LOCALTIME = pathlib.Path("/etc/localtime")


@pytest.fixture
def api(sonarch, outcomes):
    original = os.readlink(LOCALTIME)
    app, client = start_logged_in(sonarch, env={**outcomes.env(), "TZ": None,
                                                "SONARCH_TEST_TIMINGS": "httpWriteTimeout=1000"})
    yield app, client
    app.stop()
    if LOCALTIME.is_symlink() and os.readlink(LOCALTIME) != original:
        LOCALTIME.unlink()
        LOCALTIME.symlink_to(original)


def settings(app, *keys):
    with app.db() as db:
        return {k: (db.execute("select value from settings where key = ?", (k,)).fetchone() or [None])[0]
                for k in keys}


def test_fresh_settings_reply(api):
    app, c = api
    r = c.get("/api/time/settings")
    assert r.status == 200
    body = r.json()
    assert list(body) == sorted(body)  # map-built
    assert {k: body[k] for k in ("time_mode", "ntp_server", "timezone", "utc_offset")} == {
        "time_mode": "ntp", "ntp_server": "pool.ntp.org", "timezone": "Europe/Moscow", "utc_offset": "UTC+0"}
    assert len(body["system_time"]) == 19 and len(body["utc_time"]) == 19
    r = c.request("DELETE", "/api/time/settings")
    assert (r.status, r.text) == (405, "Method not allowed\n")
    assert c.get("/api/time/sync").status == 405
    assert c.post("/api/time/settings", "[]").json() == error_envelope("Invalid request body")


def test_manual_time_in_the_named_zone_then_the_zone_switches(api, outcomes):
    app, c = api
    outcomes("date-set", 0)
    r = c.post("/api/time/settings", {"time_mode": "manual", "ntp_server": "ntp.example", "timezone": "Europe/Moscow",
                                      "date_time": "2025-06-01 12:00:00"}, timeout=120)
    assert (r.status, r.json()) == (200, {"status": "ok"}), r.text
    log = fakes_log(app)
    assert log.index("date -u -s 2025-06-01 09:00:00") < log.index("sudo hwclock --systohc --utc")
    assert "sudo timedatectl set-timezone Europe/Moscow" in log
    assert "sudo ln -sf /usr/share/zoneinfo/Europe/Moscow /etc/localtime" in log
    assert os.readlink(LOCALTIME) == "/usr/share/zoneinfo/Europe/Moscow"
    # No restart: the process reads the new zone at once.
    body = c.get("/api/time/settings").json()
    assert body["utc_offset"] == "UTC+3"
    assert (body["time_mode"], body["ntp_server"], body["timezone"]) == ("manual", "ntp.example", "Europe/Moscow")

    # Only a zone: stored and set, no clock step.
    clear_fakes_log(app)
    r = c.post("/api/time/settings", {"timezone": "America/New_York"})
    assert r.json() == {"status": "ok"}
    assert os.readlink(LOCALTIME) == "/usr/share/zoneinfo/America/New_York"
    assert c.get("/api/time/settings").json()["utc_offset"] in ("UTC-5", "UTC-4")
    assert not [line for line in fakes_log(app) if "date" in line.split()[:2] or "ntpdate" in line]


def test_a_date_time_without_seconds_stores_the_settings_but_changes_no_clock(api, outcomes):
    app, c = api
    outcomes("date-set", 0)
    before = os.readlink(LOCALTIME)
    r = c.post("/api/time/settings", {"time_mode": "manual", "ntp_server": "ntp2.example", "timezone": "Asia/Tokyo",
                                      "date_time": "2025-06-01 12:00"})
    assert (r.status, r.json()) == (500, error_envelope(
        'invalid datetime format: parsing time "2025-06-01 12:00" as "2006-01-02 15:04:05": cannot parse "" as ":"'))
    assert settings(app, "time_mode", "ntp_server", "timezone") == {
        "time_mode": "manual", "ntp_server": "ntp2.example", "timezone": "Asia/Tokyo"}
    assert os.readlink(LOCALTIME) == before
    assert fakes_log(app) == []


def test_the_real_date_cannot_set_the_clock_here(api):
    app, c = api
    r = c.post("/api/time/settings", {"time_mode": "manual", "date_time": "2025-06-01 12:00:00"})
    assert (r.status, r.json()) == (500, error_envelope("failed to set system time: exit status 1"))
    app.wait_for_log(r"Failed to set date: exit status 1, output: \S*date: cannot set date: Operation not permitted")


@pytest.mark.parametrize("ntpdate, timedatectl, status, reply", [
    (0, 1, 200, {"status": "ok"}),
    (1, 0, 200, {"status": "ok"}),
    (1, 1, 500, error_envelope("failed to sync time: exit status 1")),
])
def test_ntp_mode_and_its_fallback(api, outcomes, ntpdate, timedatectl, status, reply):
    app, c = api
    outcomes("ntpdate", ntpdate)
    outcomes("timedatectl", timedatectl)
    r = c.post("/api/time/settings", {"time_mode": "ntp", "ntp_server": "", "date_time": "2025-06-01 12:00:00"})
    assert (r.status, r.json()) == (status, reply)
    log = fakes_log(app)
    assert "sudo ntpdate -u " in log  # the empty server goes to the tool as an empty argument
    assert ("sudo timedatectl set-ntp true" in log) == (ntpdate != 0)
    assert not [line for line in log if line.startswith("date ")]  # the date-time is ignored in ntp mode


def test_sync_uses_the_stored_server_whatever_the_mode(api, outcomes):
    app, c = api
    outcomes("date-set", 0)
    assert c.post("/api/time/settings", {"time_mode": "manual", "ntp_server": "10.1.2.3"}).status == 200
    r = c.post("/api/time/sync", timeout=120)
    assert (r.status, r.json()) == (200, {"status": "synced"})
    assert "sudo ntpdate -u 10.1.2.3" in fakes_log(app)
    outcomes("ntpdate", 1)
    r = c.post("/api/time/sync")
    assert (r.status, r.json()) == (500, error_envelope("failed to sync time: exit status 1"))


@pytest.mark.parametrize("zone", ["Nowhere/City", "Europe", "../../etc/passwd", "Europe/../../../etc/passwd",
                                  "/etc/passwd", "localtime", "posixrules/../Europe/Moscow", "zone.tab"])
def test_zones_that_are_not_set_leave_localtime_alone(api, zone):
    app, c = api
    before = os.readlink(LOCALTIME)
    r = c.post("/api/time/settings", {"timezone": zone})
    assert (r.status, r.json()) == (200, {"status": "ok"})  # stored all the same
    assert settings(app, "timezone") == {"timezone": zone}
    app.wait_for_log(r"Warning: failed to set timezone: timezone not found: ")
    assert os.readlink(LOCALTIME) == before
    assert not [line for line in fakes_log(app) if line.startswith("sudo")]


def test_a_bad_ntp_server_stores_nothing(api):
    app, c = api
    for server in ("-d", "ntp server", "a;b"):
        r = c.post("/api/time/settings", {"time_mode": "manual", "ntp_server": server, "timezone": "UTC"})
        assert (r.status, r.json()) == (400, error_envelope("invalid ntp_server"))
    assert settings(app, "time_mode", "ntp_server", "timezone") == {"time_mode": None, "ntp_server": None,
                                                                  "timezone": None}
    assert fakes_log(app) == []
