"""Readers of a channel's state while a start of that channel is held in its device test: the status and
configuration endpoints, the channel list and the WebSocket feed answer with the state from before the
start, and show the new one once the start is through. The start is held by the arecord double's
"fake-held" device, whose device test waits until the test lets it go, so every read below provably
happens while the start holds the channel's lock; the deadlines only guard against a hang."""

import asyncio
import json
import threading
import time

import websockets

from harness import start_logged_in

TIMINGS = "deviceTestTimeout=120000,restoreDelay=300,stateCheckInterval=600000"


def wait_file(path, timeout, what):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def test_readers_see_the_old_state_during_a_held_start_then_the_new_one(sonarch, tmp_path):
    outcomes = tmp_path / "outcomes"
    outcomes.mkdir()
    app, c = start_logged_in(sonarch, env={"SONARCH_TEST_TIMINGS": TIMINGS,
                                           "SONARCH_FAKE_OUTCOMES": str(outcomes)})
    r = c.post("/api/channels", {"channel_id": "held", "channel_name": "Держим", "device": "fake-held",
                                 "duration": 60, "sample_rate": 8000, "channels": 1, "format": "economy"})
    assert r.status == 200, r.text
    cookie = {"Cookie": c.cookie}

    async def feed_during_hold():
        async with websockets.connect("ws://127.0.0.1/ws?channel=held", extra_headers=cookie,
                                      ping_interval=None) as ws:
            assert json.loads(await asyncio.wait_for(ws.recv(), 30))["type"] == "connected"
            started = {}
            thread = threading.Thread(target=lambda: started.update(r=c.post("/api/start?channel=held")))
            thread.start()
            wait_file(outcomes / "arecord-held", 60, "the start never reached its device test")

            # Held: every reader answers, with the state from before the start.
            await ws.send(json.dumps({"type": "get_status"}))
            ticks = []
            while len(ticks) < 3:  # the answer and the ticks that follow, all during the hold
                m = json.loads(await asyncio.wait_for(ws.recv(), 30))
                if m["type"] == "status":
                    ticks.append(m)
            assert all((m["recording"], m["current_file"], m["name"]) == (False, "", "Держим") for m in ticks)
            status = c.get("/api/status?channel=held", timeout=30)
            assert status.status == 200
            assert (status.json()["is_recording"], status.json()["current_file"]) == (False, "")
            listed = {i["id"]: i for i in c.get("/api/channels", timeout=30).json()}
            assert listed["held"]["is_recording"] is False
            assert c.get("/api/config?channel=held", timeout=30).json()["device"] == "fake-held"
            assert not (outcomes / "arecord-release").exists() and thread.is_alive(), "the start was let go"

            # Let go: the start succeeds, and the readers show the recording.
            (outcomes / "arecord-release").touch()
            thread.join(120)
            assert started["r"].status == 200, started["r"].text
            status = c.get("/api/status?channel=held").json()
            assert status["is_recording"] is True and status["current_file"].endswith(".wav")
            assert {i["id"]: i for i in c.get("/api/channels").json()}["held"]["is_recording"] is True
            for _ in range(30):
                m = json.loads(await asyncio.wait_for(ws.recv(), 30))
                if m["type"] == "status" and m["recording"]:
                    return m
            raise AssertionError("the feed never showed the recording")

    m = asyncio.run(asyncio.wait_for(feed_during_hold(), 300))
    assert m["current_file"].endswith(".wav")

    # Stopped: idle again for every reader.
    assert c.post("/api/stop?channel=held").status == 200
    assert c.get("/api/status?channel=held").json()["is_recording"] is False
    assert app.stop() == 0
