"""The event-log bound on the real binary with a small bound: /api/logs holds the newest entries only,
"logs.json" is replaced by a new file (a rename, the old one never truncated) when it holds twice the
bound, and ids go on rising across the rewrite and across a restart."""

import json
import os

from harness import start_logged_in

BOUND = 50
ENV = {"SONARCH_TEST_TIMINGS": f"eventLogMaxEntries={BOUND}"}


def add_events(client, n):
    """One SETTINGS entry per schedule save of a channel that does not exist."""
    for _ in range(n):
        r = client.post("/api/channel-schedule", {"channel_id": "ghost", "enabled": False, "start_time": "01:00"})
        assert r.status == 200, r.text


def logs(client):
    r = client.get("/api/logs?limit=1000")
    assert r.status == 200, r.text
    return r.json()


def file_ids(workdir):
    text = (workdir / "logs.json").read_text(encoding="utf-8")
    assert text.endswith("\n") or text == ""
    return [json.loads(line)["id"] for line in text.splitlines()]


def test_bound_in_memory_and_file_ids_rising_across_rewrite_and_restart(sonarch, workdir):
    app, c = start_logged_in(sonarch, env=ENV)
    first = logs(c)
    start_id = max((e["id"] for e in first), default=0)
    written = len(file_ids(workdir))  # start-up may already have logged entries
    assert written < 2 * BOUND

    # Up to one short of twice the bound the file only grows; the reply holds the newest BOUND.
    add_events(c, 2 * BOUND - 1 - written)
    ids = file_ids(workdir)
    assert len(ids) == 2 * BOUND - 1 and ids == sorted(ids)
    got = [e["id"] for e in logs(c)]
    assert len(got) == BOUND and got == sorted(got, reverse=True) and got[0] == ids[-1]
    last = got[0]

    # The entry that makes it twice the bound replaces the file by a new one holding the newest BOUND.
    before = os.stat(workdir / "logs.json")
    old = open(workdir / "logs.json", "rb")
    try:
        add_events(c, 1)
        after = os.stat(workdir / "logs.json")
        assert after.st_ino != before.st_ino  # renamed into place, not rewritten in place
        old_ids = [json.loads(line)["id"] for line in old.read().decode("utf-8").splitlines()]
        assert len(old_ids) == 2 * BOUND  # the old file was written to its end and never truncated
    finally:
        old.close()
    assert not (workdir / "logs.json.tmp").exists()
    ids = file_ids(workdir)
    assert ids == list(range(last + 1 - BOUND + 1, last + 2))
    assert [e["id"] for e in logs(c)] == ids[::-1]
    assert oct(after.st_mode & 0o777) == "0o644"

    # Later entries append to the new file, ids still rising.
    add_events(c, 10)
    ids = file_ids(workdir)
    assert len(ids) == BOUND + 10 and ids[-1] == last + 11
    assert len(logs(c)) == BOUND
    assert app.stop() == 0

    # After a restart the newest BOUND come back and the next id follows the highest.
    app, c = start_logged_in(sonarch, env=ENV)
    got = [e["id"] for e in logs(c)]
    assert len(got) == BOUND and got[0] >= last + 11 and got == sorted(got, reverse=True)
    top = got[0]
    add_events(c, 1)
    assert logs(c)[0]["id"] == top + 1
    assert start_id < top
    app.stop()


def test_overlong_file_from_an_earlier_run_is_trimmed_at_start(sonarch, workdir):
    with open(workdir / "logs.json", "w", encoding="utf-8") as f:
        for i in range(1, 3 * BOUND + 1):
            f.write(json.dumps({"id": i, "timestamp": "2026-03-01T00:00:00Z", "level": "INFO",
                                "category": "SMB", "message": f"m{i}"}) + "\n")
    app, c = start_logged_in(sonarch, env=ENV)
    got = [e["id"] for e in logs(c)]
    assert len(got) == BOUND and got[-1] > 2 * BOUND  # the oldest left memory
    ids = file_ids(workdir)
    assert len(ids) <= BOUND + 5 and ids[0] > 2 * BOUND  # rewritten at start (plus start-up's own entries)
    add_events(c, 1)
    assert logs(c)[0]["id"] == max(ids) + 1
    app.stop()
