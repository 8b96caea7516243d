"""The schedule endpoint on the real binary: read, save (arming or cancelling the channel's timers),
delete, and its refusals."""

import datetime
import json
import urllib.parse

import pytest

from harness import error_envelope

KEYS = ["id", "channel_id", "enabled", "start_date", "start_time", "end_date", "end_time", "repeat_daily"]


def schedule(client, cid):
    r = client.get("/api/channel-schedule?channel=" + urllib.parse.quote(cid))
    assert r.status == 200, r.text
    return r.json()


def empty(cid):
    return {"id": 0, "channel_id": cid, "enabled": False, "start_date": "", "start_time": "", "end_date": "",
            "end_time": "", "repeat_daily": False}


def test_read_of_a_channel_without_schedule(api):
    app, c = api
    r = c.get("/api/channel-schedule?channel=channel1")
    assert r.status == 200
    assert list(r.json()) == KEYS
    assert r.json() == empty("channel1")
    assert r.body.endswith(b"}\n")


def test_save_arms_the_channel_and_delete_cancels_it(api):
    app, c = api
    tomorrow = (datetime.date.today() + datetime.timedelta(days=1)).isoformat()
    body = {"channel_id": "channel1", "enabled": True, "start_date": tomorrow, "start_time": "08:00",
            "end_date": tomorrow, "end_time": "09:30", "repeat_daily": False}
    r = c.post("/api/channel-schedule", body)
    assert (r.status, r.json()) == (200, {"status": "ok"})
    app.wait_for_log(r"Schedule for channel channel1: start at ")

    stored = schedule(c, "channel1")
    assert stored["id"] > 0
    assert {k: stored[k] for k in KEYS[1:]} == body
    cfg = c.get("/api/config?channel=channel1").json()
    assert (cfg["schedule_enabled"], cfg["start_time"], cfg["end_time"]) == (True, "08:00", "09:30")

    # Saving again updates the one row in place.
    body["end_time"] = "10:00"
    assert c.post("/api/channel-schedule", body).status == 200
    assert schedule(c, "channel1")["id"] == stored["id"]

    with app.db() as db:
        rows = db.execute("SELECT record_id, field_name, new_value FROM settings_history "
                          "WHERE table_name = 'channel_schedules'").fetchall()
    assert len(rows) == 2 and all(r[:2] == ("channel1", "schedule") for r in rows)
    assert list(json.loads(rows[-1][2])) == KEYS

    events = [json.loads(line) for line in (app.workdir / "logs.json").read_text().splitlines()]
    assert any(e["category"] == "SETTINGS" and e["message"] == "Изменение настроек | Канал: channel1 | расписание = обновлено"
               for e in events)

    r = c.request("DELETE", "/api/channel-schedule?channel=channel1")
    assert (r.status, r.json()) == (200, {"status": "deleted"})
    assert schedule(c, "channel1") == empty("channel1")
    cfg = c.get("/api/config?channel=channel1").json()
    # Disabled; the dates and times stay as they were.
    assert (cfg["schedule_enabled"], cfg["end_time"]) == (False, "10:00")


def test_save_for_an_unregistered_id_is_stored(api):
    app, c = api
    r = c.post("/api/channel-schedule", {"channel_id": "ghost", "enabled": False, "start_time": "01:00"})
    assert (r.status, r.json()) == (200, {"status": "ok"})
    assert schedule(c, "ghost")["start_time"] == "01:00"


@pytest.mark.parametrize("method,path,body,status,message", [
    ("GET", "/api/channel-schedule", None, 400, "Channel ID required"),
    ("DELETE", "/api/channel-schedule", None, 400, "Channel ID required"),
    ("POST", "/api/channel-schedule", "{not json", 400, "Invalid request body"),
    ("POST", "/api/channel-schedule", {"channel_id": "channel1", "enabled": "yes"}, 400, "Invalid request body"),
    ("POST", "/api/channel-schedule", {"channel_id": 5}, 400, "Invalid request body"),
    ("POST", "/api/channel-schedule", {"channel_id": "", "enabled": True}, 400, "Channel ID required"),
])
def test_refusals(api, method, path, body, status, message):
    app, c = api
    r = c.request(method, path, body)
    assert r.status == status
    assert r.json() == error_envelope(message)


def test_other_methods(api):
    app, c = api
    r = c.request("PUT", "/api/channel-schedule?channel=channel1")
    assert (r.status, r.text) == (405, "Method not allowed\n")
