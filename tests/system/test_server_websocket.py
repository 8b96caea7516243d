"""The WebSocket status feed on the real binary, with a real client (python3-websockets)."""

import asyncio
import json
import time

import pytest
import websockets

URL = "ws://127.0.0.1/ws"
STATUS_KEYS = ["auto_restart", "channels", "current_file", "device", "duration", "name", "recording",
               "sample_rate", "type"]


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def connect(token, query="?channel=channel1", **kw):
    headers = {"Cookie": f"session_token={token}"} if token else {}
    return websockets.connect(URL + query, extra_headers=headers, max_size=None, ping_interval=None, **kw)


async def next_json(ws, timeout=5):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


@pytest.fixture(scope="module")
def token(appliance):
    return appliance.login()


@pytest.fixture(scope="module")
def feed(appliance, token):
    """The feed needs the default channel, which start-up's recorder creates: without it the suite fails."""
    probe = appliance.request("GET", "/ws?channel=channel1", cookie=token)  # no handshake: 400 when it exists
    assert probe.status != 404, 'no channel "channel1": start-up did not wire the recorder into the server'
    return token


def test_refusals_come_before_the_upgrade(appliance, token):
    async def status_of(tok, query):
        try:
            async with connect(tok, query):
                return 101
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code

    assert run(status_of(None, "")) == 401
    assert run(status_of("not-a-session", "")) == 401
    assert run(status_of(token, "?channel=nope")) == 404
    appliance.wait_log("WebSocket connection attempt to non-existent channel nope")
    nope = appliance.request("GET", "/ws?channel=nope", cookie=token)
    assert (nope.status, nope.body) == (404, b"Channel not found\n")


def test_connected_then_one_status_per_second(appliance, feed):
    token = feed
    async def scenario():
        async with connect(token, "") as ws:  # no channel: channel1
            hello = await next_json(ws)
            assert list(hello) == ["channel", "timestamp", "type", "user"]
            assert (hello["type"], hello["channel"], hello["user"]) == ("connected", "channel1", "admin")
            assert abs(hello["timestamp"] - time.time()) < 5
            start = time.monotonic()
            statuses = [await next_json(ws) for _ in range(3)]
            elapsed = time.monotonic() - start
            raw = await asyncio.wait_for(ws.recv(), 5)
            return statuses, elapsed, raw

    statuses, elapsed, raw = run(scenario())
    for s in statuses:
        assert list(s) == STATUS_KEYS
        assert s["type"] == "status"
        assert s["name"] == "Канал 1" and s["device"] == "default"
    assert elapsed > 1.5  # a tick a second, not a burst
    assert raw.endswith("\n") and raw.startswith('{"auto_restart":')
    appliance.wait_log("WebSocket connected for user admin, channel channel1")


def test_ping_get_status_and_ignored_messages(feed):
    token = feed
    async def scenario():
        async with connect(token) as ws:
            await next_json(ws)  # connected
            await ws.send('{"type":"get_status"}')
            first = await next_json(ws, timeout=0.9)  # before the first tick
            await ws.send('{"type":5}')
            await ws.send('{"type":"hello"}')
            await ws.send('{"type":"ping"}')
            seen = []
            for _ in range(4):
                m = await next_json(ws)
                seen.append(m["type"])
                if m["type"] == "pong":
                    break
            return first, seen

    first, seen = run(scenario())
    assert first["type"] == "status"
    assert seen[-1] == "pong"
    assert set(seen) <= {"status", "pong"}


def test_a_message_that_is_not_json_ends_the_feed(feed):
    token = feed
    async def scenario():
        async with connect(token) as ws:
            await next_json(ws)
            await ws.send("hello")
            try:
                while True:
                    await asyncio.wait_for(ws.recv(), 5)
            except websockets.exceptions.ConnectionClosed:
                return True

    assert run(scenario())


def test_oversized_frame_is_closed_with_1009(feed):
    token = feed
    async def scenario():
        async with connect(token) as ws:
            await next_json(ws)
            await ws.send("x" * (64 * 1024 + 1))
            try:
                while True:
                    await asyncio.wait_for(ws.recv(), 5)
            except websockets.exceptions.ConnectionClosed as e:
                return e.rcvd.code if e.rcvd else None

    assert run(scenario()) == 1009


def test_normal_close_is_logged_going_away_is_not(appliance, feed):
    token = feed
    async def close_with(code):
        async with connect(token) as ws:
            await next_json(ws)
            await ws.close(code=code)

    run(close_with(1001))
    run(close_with(1000))
    appliance.wait_log("WebSocket read error for user admin: websocket: close 1000 (normal)")
    assert "close 1001" not in appliance.log()
