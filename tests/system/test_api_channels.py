"""Channel, device and status endpoints, start and stop, on the real binary."""

import json
import sqlite3
import time
import urllib.parse

from harness import Client, error_envelope, start_logged_in, wait_port

CONFIG_KEYS = {
    "channel_id", "channel_name", "channel_type", "device", "duration", "sample_rate", "channels", "format",
    "auto_restart", "smb_folder", "video_device", "video_resolution", "video_framerate", "video_bitrate",
    "video_codec", "video_audio_offset", "schedule_enabled", "start_date", "start_time", "end_date", "end_time",
    "repeat_daily",
}


def config(client, cid):
    r = client.get("/api/config?channel=" + urllib.parse.quote(cid))
    assert r.status == 200, r.text
    return r.json()


def save(client, body):
    return client.post("/api/channels", body)


def test_listing_and_lookups(api):
    app, c = api
    listing = c.get("/api/channels")
    assert listing.status == 200
    assert listing.header("Content-Type") == "application/json"
    ids = sorted(item["id"] for item in listing.json())
    assert ids == ["channel1", "channel2"]  # the defaults of an empty store
    item = listing.json()[0]
    assert list(item)[:6] == ["id", "name", "channel_type", "device", "is_recording", "current_file"]
    assert len(item) == 25 and "video_device_type" not in item and "video_rtsp_url" not in item

    cfg = config(c, "channel1")
    assert set(cfg) == CONFIG_KEYS
    assert c.get("/api/config").json() == cfg  # no query: channel1

    status = c.get("/api/status").json()
    assert status["result"] is True and status["is_recording"] is False
    assert set(status) == {"is_recording", "current_file", "duration", "auto_restart", "sample_rate", "channels",
                           "format", "device", "name", "smb_folder", "result"}

    for path in ("/api/config?channel=nope", "/api/status?channel=nope"):
        r = c.get(path)
        assert (r.status, r.text) == (404, "Channel not found\n")
        assert r.header("Content-Type") == "text/plain; charset=utf-8"

    for method, path in [("PUT", "/api/channels"), ("POST", "/api/config"), ("DELETE", "/api/status"),
                         ("GET", "/api/start"), ("GET", "/api/stop"), ("PUT", "/api/devices"),
                         ("GET", "/api/test-device"), ("GET", "/api/channels/channel1")]:
        r = c.request(method, path)
        assert (r.status, r.text) == (405, "Method not allowed\n"), (method, path)


def test_status_reply_bytes(api):
    """The status reply is the sorted object in the wire form, whatever the stored texts hold."""
    app, c = api
    name = 'Зал <1> & "q" \\ \u2028\u2029 \t end'
    assert save(c, {"channel_id": "wire", "channel_name": name, "smb_folder": "a&b", "device": "hw:1,0",
                    "format": "high", "duration": 30, "sample_rate": 48000, "channels": 1,
                    "auto_restart": True}).status == 200
    cases = [
        ("/api/status?channel=wire", {"auto_restart": True, "channels": 1, "current_file": "", "device": "hw:1,0",
                                      "duration": 30, "format": "high", "is_recording": False, "name": name,
                                      "result": True, "sample_rate": 48000, "smb_folder": "a&b"}),
        ("/api/status", None),  # the default channel, whatever its values
    ]
    for path, want in cases:
        r = c.get(path)
        assert r.status == 200, (path, r.text)
        assert r.header("Content-Type") == "application/json"
        assert r.header("Content-Length") == str(len(r.body))
        if want is None:
            want = r.json()
        text = json.dumps(dict(sorted(want.items())), ensure_ascii=False, separators=(",", ":"))
        for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                             ("\u2029", "\\u2029")):
            text = text.replace(raw, escaped)
        assert r.body == (text + "\n").encode(), path


def test_every_route_is_behind_the_session_test(api):
    app, c = api
    anonymous = Client()
    for method, path in [("GET", "/api/channels"), ("GET", "/api/status"), ("GET", "/api/config"),
                         ("DELETE", "/api/channels/channel1"), ("GET", "/api/devices"), ("POST", "/api/test-device"),
                         ("POST", "/api/start"), ("POST", "/api/stop"), ("GET", "/api/debug/state"),
                         ("GET", "/api/debug/force-start"), ("GET", "/api/recordings"),
                         ("POST", "/api/delete-recordings"), ("GET", "/api/download/?channel=channel1&file=x.wav")]:
        r = anonymous.request(method, path)
        assert r.status == 401, (method, path, r.status)
        assert anonymous.request("OPTIONS", path).status == 200, path
    assert {i["id"] for i in c.get("/api/channels").json()} == {"channel1", "channel2"}  # nothing changed
    assert c.get("/api/debug/state?channel=channel1").json()["db_state"] is False


def test_save_normalisation_table(api):
    app, c = api
    cases = [
        # (body beyond the id, expected configuration values)
        ({}, {"channel_name": "{id}", "channel_type": "audio", "device": "", "duration": 60, "sample_rate": 16000,
              "channels": 2, "format": "low", "auto_restart": False, "smb_folder": "{id}",
              "video_resolution": "1280x720", "video_framerate": 30, "video_bitrate": 2000,
              "video_codec": "libx264", "video_audio_offset": 0}),
        ({"duration": 4}, {"duration": 60}),
        ({"duration": 5}, {"duration": 5}),
        ({"duration": 3600}, {"duration": 3600}),
        ({"duration": 3601}, {"duration": 60}),
        ({"channels": 0}, {"channels": 2}),
        ({"channels": 1}, {"channels": 1}),
        ({"channels": 3}, {"channels": 2}),
        ({"sample_rate": 0}, {"sample_rate": 16000}),
        ({"sample_rate": 48000}, {"sample_rate": 48000}),
        ({"format": "high", "channel_type": "both", "video_device": "/dev/video3", "video_resolution": "640x480",
          "video_framerate": 15, "video_bitrate": 800, "video_codec": "mpeg4", "video_audio_offset": -120,
          "smb_folder": "sub/dir", "auto_restart": True, "channel_name": "Зал <1>", "device": "hw:1,0"},
         {"format": "high", "channel_type": "both", "video_device": "/dev/video3", "video_resolution": "640x480",
          "video_framerate": 15, "video_bitrate": 800, "video_codec": "mpeg4", "video_audio_offset": -120,
          "smb_folder": "sub/dir", "auto_restart": True, "channel_name": "Зал <1>", "device": "hw:1,0"}),
    ]
    for n, (extra, want) in enumerate(cases):
        cid = f"norm{n}"
        r = save(c, dict(extra, channel_id=cid))
        assert r.status == 200, (extra, r.text)
        assert r.json() == {"message": "Channel saved successfully", "status": "ok"}
        got = config(c, cid)
        for key, value in want.items():
            if isinstance(value, str):
                value = value.replace("{id}", cid)
            assert got[key] == value, (extra, key, got)
    # A video or both channel gets its "videos" directory.
    assert (app.workdir / "recordings" / "norm10" / "videos").is_dir()
    assert (app.workdir / "recordings" / "norm0").is_dir()


def test_update_keeps_type_and_clears_smb_folder_across_restart(sonarch, workdir):
    app, c = start_logged_in(sonarch)
    assert save(c, {"channel_id": "upd", "smb_folder": "share-a"}).status == 200
    assert config(c, "upd")["smb_folder"] == "share-a"
    r = save(c, {"channel_id": "upd", "channel_type": "video", "video_device": "/dev/video1", "smb_folder": "",
                 "duration": 30})
    assert r.status == 200, r.text
    cfg = config(c, "upd")
    assert (cfg["channel_type"], cfg["smb_folder"], cfg["duration"]) == ("video", "", 30)
    assert app.stop() == 0

    app2, c2 = start_logged_in(sonarch)
    cfg = config(c2, "upd")
    assert (cfg["channel_type"], cfg["video_device"], cfg["duration"]) == ("video", "/dev/video1", 30)
    app2.stop()


def test_refusals(api):
    app, c = api
    r = save(c, {})
    assert (r.status, r.json()) == (400, error_envelope("channel_id is required"))
    r = save(c, "{not json")
    assert r.status == 400 and r.json()["message"].startswith("Invalid request body: ")
    r = save(c, {"channel_id": "x", "duration": "long"})
    assert r.status == 400 and r.json()["message"].startswith("Invalid request body: ")

    before = set((app.workdir / "recordings").iterdir())
    for bad in [".", "..", "a/b", "a\\b", "x..y", "../escape", "a\u0000b", "a\nb", "tab\there", "del\x7f",
                "x" * 256, "я" * 128]:
        r = save(c, {"channel_id": bad})
        assert (r.status, r.json()) == (400, error_envelope("Invalid channel ID")), bad
    assert set((app.workdir / "recordings").iterdir()) == before
    assert not (app.workdir / "escape").exists()
    ids = {item["id"] for item in c.get("/api/channels").json()}
    assert ids == {"channel1", "channel2"}
    longest = "x" * 255  # the longest directory name there is
    assert save(c, {"channel_id": longest}).status == 200
    assert (app.workdir / "recordings" / longest).is_dir()
    assert c.request("DELETE", f"/api/channels/{longest}").status == 200

    for body, message in [
        ({"smb_folder": "../../etc"}, "Invalid SMB folder"),
        ({"smb_folder": "a\\b"}, "Invalid SMB folder"),
        ({"smb_folder": "a\nb"}, "Invalid SMB folder"),
        ({"video_device": "/etc/passwd"}, "Invalid video device"),
        ({"video_resolution": "1280x720 -y"}, "Invalid video resolution"),
    ]:
        r = save(c, dict(body, channel_id="channel1"))
        assert (r.status, r.json()) == (400, error_envelope(message)), body
    assert config(c, "channel1")["smb_folder"] == "channel1"

    r = c.request("DELETE", "/api/channels/")
    assert (r.status, r.json()) == (400, error_envelope("Channel ID required"))
    r = c.request("DELETE", "/api/channels/nope")
    assert (r.status, r.json()) == (404, error_envelope("Channel not found"))
    r = c.request("DELETE", "/api/channels/channel2")
    assert (r.status, r.json()) == (200, {"status": "deleted"})
    assert {item["id"] for item in c.get("/api/channels").json()} == {"channel1"}


def test_device_names_that_would_run_or_write_are_refused(sonarch, workdir, tmp_path):
    marker = tmp_path / "pwned"
    written = tmp_path / "written.raw"
    hostile = [f'file:"|touch {marker}"', f"file:{written}", "-Dnull", "plug:file:x", "default;id", "tee:x,/tmp/y"]
    app, c = start_logged_in(sonarch)
    for name in hostile:
        r = save(c, {"channel_id": "channel1", "device": name})
        assert (r.status, r.json()) == (400, error_envelope("Invalid device name")), name
        r = c.post("/api/test-device", {"device": name})
        assert (r.status, r.json()) == (400, error_envelope("Invalid device name")), name
    assert config(c, "channel1")["device"] == "default"
    r = c.post("/api/test-device", {})
    assert (r.status, r.json()) == (400, error_envelope("Device name required"))
    r = c.post("/api/test-device", "nope")
    assert (r.status, r.json()) == (400, error_envelope("Invalid request body"))
    r = c.post("/api/test-device", {"device": "null"})
    assert r.status == 200
    assert set(r.json()) == {"device", "message", "working"} and r.json()["device"] == "null"
    assert app.stop() == 0

    # A channel stored before the check existed: its start is refused before any capture program runs.
    db = sqlite3.connect(str(workdir / "data" / "sonarch.db"))
    db.execute("UPDATE channels SET device = ? WHERE id = 'channel1'", (hostile[0],))
    db.commit()
    db.close()
    app, c = start_logged_in(sonarch)
    r = c.post("/api/start?channel=channel1")
    assert (r.status, r.json()) == (400, error_envelope("Invalid device name"))
    time.sleep(1)
    app.stop()
    assert not marker.exists() and not written.exists()
    fakes_log = tmp_path / "fakes.log"
    if fakes_log.exists():
        assert "touch" not in fakes_log.read_text()


def test_devices_list_and_rescan(api):
    app, c = api
    r = c.get("/api/devices")
    assert r.status == 200 and isinstance(r.json(), list)
    r = c.post("/api/devices", timeout=120)
    assert r.status == 200 and isinstance(r.json(), list)
    for d in r.json():
        assert {"name", "card", "device", "description", "channels", "working"} <= set(d)
    app.wait_for_log(r"Manual device scan requested from 127\.0\.0\.1:")


def test_debug_endpoints_accept_any_method(api):
    app, c = api
    r = c.get("/api/debug/force-start?channel=channel2")
    assert (r.status, r.body) == (200, b'{"channel":"channel2","status":"force_start_initiated"}\n')
    r = c.request("DELETE", "/api/debug/state?channel=channel2")
    assert r.json() == {"channel_id": "channel2", "db_state": True, "exists": True, "memory_state": False} or \
        r.json()["db_state"] is True  # the state checker may already be starting it
    r = c.request("PUT", "/api/debug/force-start?channel=ghost")
    assert r.status == 200
    r = c.post("/api/debug/state?channel=ghost")
    assert r.json() == {"channel_id": "ghost", "db_state": True, "exists": False, "memory_state": False}
    r = c.post("/api/start?channel=ghost")
    assert (r.status, r.json()) == (404, error_envelope("Channel not found"))
    r = c.post("/api/stop?channel=ghost")
    assert (r.status, r.json()) == (404, error_envelope("Channel not found"))


def test_start_and_stop_with_real_arecord(sonarch, workdir, pulse):
    app, c = start_logged_in(sonarch)
    r = save(c, {"channel_id": "channel1", "device": "default", "format": "low", "duration": 3600})
    assert r.status == 200
    assert c.post("/api/stop").json() == error_envelope("No active recording")

    r = c.post("/api/start", timeout=60)  # no query: channel1
    assert r.status == 200, r.text
    body = r.json()
    assert body["status"] == "started" and body["channel"] == "channel1" and body["recording"] is True
    assert body["file"].endswith(".wav") and "/" not in body["file"]

    status = c.get("/api/status?channel=channel1").json()
    assert status["is_recording"] is True and status["current_file"] == body["file"]
    again = c.post("/api/start?channel=channel1")
    assert (again.status, again.json()) == (400, error_envelope("Recording already in progress"))
    state = c.get("/api/debug/state?channel=channel1").json()
    assert state == {"channel_id": "channel1", "db_state": True, "exists": True, "memory_state": True}

    path = workdir / "recordings" / "channel1" / body["file"]
    deadline = time.monotonic() + 30
    while (not path.exists() or path.stat().st_size < 44 + 64000 * 2) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert path.stat().st_size >= 44 + 64000 * 2, "two seconds of 16 kHz stereo expected"

    r = c.post("/api/stop?channel=channel1", timeout=60)
    assert (r.status, r.json()) == (200, {"channel": "channel1", "status": "stopped"})
    assert c.get("/api/status?channel=channel1").json()["is_recording"] is False
    state = c.get("/api/debug/state?channel=channel1").json()
    assert state["db_state"] is False and state["memory_state"] is False
    r = c.post("/api/stop?channel=channel1")
    assert (r.status, r.json()) == (400, error_envelope("No active recording"))

    listing = c.get("/api/recordings").json()
    entry = [e for e in listing if e["filename"] == body["file"]]
    assert entry and entry[0]["duration_seconds"] >= 2 and entry[0]["file_type"] == "audio"
    app.wait_for_log(r"Recording started successfully on channel channel1 by admin")
    app.stop()


def test_start_of_a_program_that_ends_at_once(api):
    app, c = api
    # arecord fails at once on a card that does not exist; the engine's device check reports it.
    assert save(c, {"channel_id": "channel1", "device": "hw:9,0"}).status == 200
    r = c.post("/api/start?channel=channel1", timeout=60)
    assert r.status == 500 and r.json()["error"] is True
    assert c.get("/api/debug/state?channel=channel1").json()["memory_state"] is False
