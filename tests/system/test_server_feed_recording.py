"""The status feed follows a channel that starts recording: real arecord from a PulseAudio daemon of the
test's own, the state checker starting channel1 after its stored desired state became "true"."""

import asyncio
import json
import sqlite3

import pytest
import websockets

from harness import HOST


TIMINGS = "deviceTestTimeout=4000,restoreDelay=300,stateCheckInterval=500"


def test_status_turns_to_recording_when_the_channel_starts(sonarch, workdir, pulse):
    app = sonarch(env={"SONARCH_TEST_TIMINGS": TIMINGS, "XDG_RUNTIME_DIR": pulse.env["XDG_RUNTIME_DIR"]})
    token = app.login()

    async def follow(ws):
        hello = json.loads(await asyncio.wait_for(ws.recv(), 5))
        assert hello["type"] == "connected"
        first = json.loads(await asyncio.wait_for(ws.recv(), 5))
        assert first["recording"] is False and first["current_file"] == ""
        conn = sqlite3.connect(workdir / "data" / "sonarch.db", timeout=30)
        with conn:
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('channel_state_channel1', 'true')")
        conn.close()
        for _ in range(30):
            m = json.loads(await asyncio.wait_for(ws.recv(), 5))
            if m["recording"]:
                return m
        return None

    async def scenario():
        headers = {"Cookie": f"session_token={token}"}
        try:
            async with websockets.connect(f"ws://{HOST}/ws?channel=channel1", extra_headers=headers,
                                          ping_interval=None) as ws:
                return await follow(ws)
        except websockets.exceptions.InvalidStatusCode as e:
            if e.status_code == 404:
                return "no channel"
            raise

    status = asyncio.run(asyncio.wait_for(scenario(), 90))
    assert status != "no channel", 'no channel "channel1": start-up did not wire the recorder into the server'
    assert status is not None, "the feed never showed the recording:\n" + "\n".join(app.lines()[-40:])
    assert status["current_file"].endswith(".wav")
    assert status["name"] == "Канал 1"
    assert app.stop() == 0
