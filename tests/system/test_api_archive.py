"""The recordings archive on the real binary: listing with durations and SMB flags, batch delete,
ranged and whole downloads, and the refusals of paths and names."""

import os
import shutil
import sqlite3
import subprocess
import urllib.parse

import pytest

from harness import error_envelope, start_logged_in, wav_bytes, write_file


def dl(client, channel, name, headers=None):
    q = urllib.parse.urlencode({"channel": channel, "file": name})
    return client.get("/api/download/?" + q, headers=headers)


def set_mtime(path, t):
    os.utime(path, (t, t))


def mark_uploaded(workdir, channel, filename, uploaded, created="2024-01-01 10:00:00"):
    db = sqlite3.connect(str(workdir / "data" / "sonarch.db"))
    # A finished file's row ("recording" rows are files a crash cut off: the next start mends them).
    db.execute("INSERT INTO recordings (channel_id, filename, file_path, smb_uploaded, created_at, status) "
               "VALUES (?, ?, ?, ?, ?, 'completed')",
               (channel, filename, f"recordings/{channel}/{filename}", 1 if uploaded else 0, created))
    db.commit()
    db.close()


@pytest.fixture
def archive(sonarch, workdir):
    """The appliance once started (so the store exists), files and records laid out, started again."""
    app = sonarch(ready=False)
    from harness import wait_port
    wait_port(app)
    app.stop()
    rec = workdir / "recordings"
    return rec


def start(sonarch):
    return start_logged_in(sonarch)


def test_listing_durations_order_and_smb_flags(sonarch, workdir, archive):
    rec = archive
    files = [
        # (relative path, content, size, mtime, expected duration, kind)
        ("channel1/stereo.wav", wav_bytes(2, 48000, 16, 1920000), None, 1000, 10, "audio"),
        ("channel1/mono.wav", wav_bytes(1, 48000, 16, 1920000), None, 2000, 20, "audio"),
        ("channel2/nofmt.wav", b"RIFF\0\0\0\0WAVELIST\x18\0\0\0" + b"x" * 24, 64000, 3000, 2, "audio"),
        ("channel2/small.wav", b"junk", 900, 4000, 0, "audio"),
        ("channel2/mid.wav", b"junk", 1500, 5000, 1, "audio"),
        ("channel2/LOUD.WAV", wav_bytes(1, 8000, 8, 24000), None, 6000, 3, "audio"),
        ("channel3/broken.mp4", b"not a video", 1000000, 7000, 2, "video"),
        ("unregistered/x.wav", wav_bytes(1, 8000, 16, 16000), None, 500, 1, "audio"),
    ]
    for rel, content, size, mtime, _, _ in files:
        p = write_file(rec / rel, content, size)
        set_mtime(p, mtime)
    write_file(rec / "channel1" / "notes.txt", b"not media")
    write_file(rec / "channel1" / "videos" / "mix.mp4", b"deeper", 5000)
    write_file(rec / "top.wav", wav_bytes(1, 8000, 16, 16000))
    os.symlink(rec / "channel1" / "stereo.wav", rec / "channel1" / "link.wav")

    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        clip = rec / "channel3" / "clip.mp4"
        subprocess.run([ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "3.5",
                        "-c:v", "mpeg4", "-y", str(clip)], check=True, timeout=120)
        set_mtime(clip, 8000)
        files.append(("channel3/clip.mp4", None, None, 8000, 3, "video"))

    mark_uploaded(workdir, "channel1", "stereo.wav", True)
    mark_uploaded(workdir, "channel1", "mono.wav", False)
    mark_uploaded(workdir, "channel2", "LOUD.WAV", True)
    # The newest record of the name counts.
    mark_uploaded(workdir, "channel2", "LOUD.WAV", False, created="2024-01-02 10:00:00")

    app, c = start(sonarch)
    r = c.get("/api/recordings")
    assert r.status == 200 and r.header("Content-Type") == "application/json"
    listing = r.json()
    expected = sorted(files, key=lambda f: -f[3])
    assert [f"{e['channel_id']}/{e['filename']}" for e in listing] == [f[0] for f in expected]
    for entry, (rel, _, _, _, duration, kind) in zip(listing, expected):
        assert entry["duration_seconds"] == duration, rel
        assert entry["file_type"] == kind, rel
        assert list(entry) == ["filename", "size", "created_at", "channel_id", "duration_seconds", "smb_sent",
                               "file_type"]
    by = {f"{e['channel_id']}/{e['filename']}": e for e in listing}
    assert by["channel1/stereo.wav"]["smb_sent"] is True
    assert by["channel1/mono.wav"]["smb_sent"] is False
    assert by["channel2/LOUD.WAV"]["smb_sent"] is False
    assert by["channel3/broken.mp4"]["size"] == 1000000
    assert by["channel2/nofmt.wav"]["size"] == 64000
    app.stop()


def test_empty_listing(sonarch, archive):
    write_file(archive / "channel1" / "readme.txt", b"x")
    app, c = start(sonarch)
    r = c.get("/api/recordings")
    assert (r.status, r.body) == (200, b"[]\n")
    assert c.post("/api/recordings").status == 405
    app.stop()


def test_batch_delete(sonarch, workdir, archive):
    rec = archive
    for name in ("a.wav", "b.wav"):
        write_file(rec / "channel1" / name, wav_bytes(1, 8000, 16, 16000))
    write_file(rec / "channel2" / "c.mp4", b"v" * 100)
    (rec / "channel1" / "dir.wav").mkdir()
    os.symlink(rec / "channel2" / "c.mp4", rec / "channel1" / "link.wav")
    outside = write_file(workdir / "outside.wav", b"keep")
    mark_uploaded(workdir, "channel1", "a.wav", True)

    app, c = start(sonarch)
    r = c.post("/api/delete-recordings", {"files": [
        {"channel_id": "channel1", "filename": "a.wav"},
        {"channel_id": "channel1", "filename": "missing.wav"},
        {"channel_id": "channel2", "filename": "sub/c.mp4"},  # the last path element is used
    ]})
    assert r.status == 207, r.text
    body = r.json()
    assert (body["deleted_count"], body["total"], len(body["errors"])) == (2, 3, 1)
    assert body["errors"][0].startswith("Failed to delete missing.wav: ")
    assert list(body) == ["deleted_count", "errors", "total"]
    assert not (rec / "channel1" / "a.wav").exists() and not (rec / "channel2" / "c.mp4").exists()
    db = sqlite3.connect(str(workdir / "data" / "sonarch.db"))
    assert db.execute("SELECT COUNT(*) FROM recordings WHERE filename = 'a.wav'").fetchone()[0] == 0
    db.close()
    app.wait_for_log(r"Удаление записи \| Канал: channel1 \| Файл: a\.wav")

    r = c.post("/api/delete-recordings", {"files": [
        {"channel_id": "..", "filename": "outside.wav"},
        {"channel_id": "channel1", "filename": ".."},
        {"channel_id": "channel1", "filename": "dir.wav"},
        {"channel_id": "channel1", "filename": "link.wav"},
        {"channel_id": "", "filename": "b.wav"},
    ]})
    assert r.status == 207
    assert r.json()["deleted_count"] == 0 and len(r.json()["errors"]) == 5
    assert outside.exists() and (rec / "channel1" / "dir.wav").is_dir() and os.path.islink(rec / "channel1" / "link.wav")

    # Names with a control character or a quotation mark fail on their own; the rest of the batch goes on.
    write_file(rec / "channel1" / 'x".wav', b"q")
    r = c.post("/api/delete-recordings", {"files": [
        {"channel_id": "channel1", "filename": 'x".wav'},
        {"channel_id": "channel1", "filename": "x\r\n.wav"},
        {"channel_id": "chan\nnel1", "filename": "b.wav"},
        {"channel_id": "channel1", "filename": "b.wav"},
    ]})
    assert r.status == 207, r.text
    assert (r.json()["deleted_count"], r.json()["total"]) == (1, 4)
    assert r.json()["errors"] == [
        'Failed to delete x".wav: invalid channel ID or file name',
        "Failed to delete x\r\n.wav: invalid channel ID or file name",
        "Failed to delete b.wav: invalid channel ID or file name",
    ]
    assert (rec / "channel1" / 'x".wav').exists() and not (rec / "channel1" / "b.wav").exists()
    write_file(rec / "channel1" / "b.wav", b"again")
    r = c.post("/api/delete-recordings", {"files": [{"channel_id": "channel1", "filename": "b.wav"}]})
    assert (r.status, r.body) == (200, b'{"deleted_count":1,"total":1}\n')
    for body in ("nope", '{"files": 3}', '{"files": [{"filename": 5}]}'):
        r = c.post("/api/delete-recordings", body)
        assert (r.status, r.json()) == (400, error_envelope("Invalid request body")), body
    assert c.get("/api/delete-recordings").status == 405
    app.stop()


def test_download_table(sonarch, workdir, archive):
    rec = archive
    content = bytes((i * 7 + 3) % 256 for i in range(1000))
    write_file(rec / "channel1" / "t.wav", content)
    write_file(rec / "channel1" / "Clip.MKV", b"m" * 10)
    write_file(rec / "channel1" / "v.mp4", b"p" * 10)
    (rec / "channel1" / "sub").mkdir()
    write_file(workdir / "secret.wav", b"secret")
    os.symlink(workdir / "secret.wav", rec / "channel1" / "link.wav")
    write_file(rec / "plain", b"not a directory")

    app, c = start(sonarch)
    cases = [
        # (Range header, status, Content-Range, body slice)
        (None, 200, None, slice(0, 1000)),
        ("bytes=0-99", 206, "bytes 0-99/1000", slice(0, 100)),
        ("bytes=0-", 206, "bytes 0-999/1000", slice(0, 1000)),
        ("bytes=500-2000", 206, "bytes 500-999/1000", slice(500, 1000)),
        ("bytes=999-999", 206, "bytes 999-999/1000", slice(999, 1000)),
        ("bytes=1000-", 416, "bytes */1000", None),
        ("bytes=99999999999999999999999999-", 416, "bytes */1000", None),
        ("bytes=5-99999999999999999999999999", 206, "bytes 5-999/1000", slice(5, 1000)),
        ("bytes=-500", 200, None, slice(0, 1000)),
        ("bytes=700-100", 200, None, slice(0, 1000)),
        ("bytes=0-1,5-9", 200, None, slice(0, 1000)),
        ("items=0-9", 200, None, slice(0, 1000)),
        ("bytes=a-", 200, None, slice(0, 1000)),
    ]
    for rng, status, crange, part in cases:
        r = dl(c, "channel1", "t.wav", {"Range": rng} if rng else None)
        assert r.status == status, (rng, r.status, r.text)
        assert r.header("Content-Range") == crange, rng
        if status == 416:
            assert r.body == b"Range not satisfiable\n"
            assert r.header("Content-Type") == "text/plain; charset=utf-8"
            continue
        assert r.body == content[part], rng
        assert r.header("Content-Length") == str(len(content[part])), rng
        assert r.header("Accept-Ranges") == "bytes"
        assert r.header("Content-Type") == "audio/wav"
        if status == 200:
            assert r.header("Content-Disposition") == 'attachment; filename="t.wav"'
        else:
            assert r.header("Content-Disposition") is None

    assert dl(c, "channel1", "Clip.MKV").header("Content-Type") == "video/x-matroska"
    assert dl(c, "channel1", "v.mp4").header("Content-Type") == "video/mp4"
    assert dl(c, "channel1", "dir/t.wav").body == content  # the last path element

    refusals = [
        ({"channel": "channel1"}, 400, "Channel ID and filename required"),
        ({"file": "t.wav"}, 400, "Channel ID and filename required"),
        ({"channel": "channel1", "file": "x/.."}, 400, "Invalid filename"),
        ({"channel": "channel1", "file": "..secret.wav"}, 400, "Invalid filename"),
        ({"channel": "..", "file": "secret.wav"}, 400, "Invalid filename"),
        ({"channel": "a/b", "file": "t.wav"}, 400, "Invalid filename"),
        ({"channel": "a\\b", "file": "t.wav"}, 400, "Invalid filename"),
        ({"channel": "channel1", "file": 'q".wav'}, 400, "Invalid filename"),
        ({"channel": "channel1", "file": "x\r\nSet-Cookie: a=b.wav"}, 400, "Invalid filename"),
        ({"channel": "channel1", "file": "missing.wav"}, 404, "File not found"),
        ({"channel": "channel1", "file": "link.wav"}, 404, "File not found"),
        ({"channel": "channel1", "file": "sub"}, 404, "File not found"),
        # Anything but a missing file is no "not found": a channel path that is a file (ENOTDIR).
        ({"channel": "plain", "file": "t.wav"}, 500, "Error accessing file"),
    ]
    for query, status, message in refusals:
        r = c.get("/api/download/?" + urllib.parse.urlencode(query))
        assert (r.status, r.json()) == (status, error_envelope(message)), query
    r = c.request("HEAD", "/api/download/?channel=channel1&file=t.wav")
    assert r.status == 405
    r = c.get("/api/download?channel=channel1&file=t.wav")
    assert r.status == 301 and r.header("Location").startswith("/api/download/?")
    app.stop()


def test_download_of_a_growing_file_stops_at_the_announced_length(sonarch, archive):
    """A file being recorded grows after the stat: the body ends at the Content-Length sent."""
    rec = archive
    path = write_file(rec / "channel1" / "grow.wav", b"a" * (3 * 1024 * 1024))
    app, c = start(sonarch)
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=60)
    conn.request("GET", "/api/download/?channel=channel1&file=grow.wav", headers={"Cookie": c.cookie})
    resp = conn.getresponse()
    assert resp.status == 200 and resp.getheader("Content-Length") == str(3 * 1024 * 1024)
    with open(path, "ab") as f:
        f.write(b"b" * (2 * 1024 * 1024))
    body = resp.read()
    assert len(body) == 3 * 1024 * 1024 and set(body) == {ord("a")}
    # The connection stays usable: the next reply is framed correctly.
    conn.request("GET", "/api/recordings", headers={"Cookie": c.cookie})
    assert conn.getresponse().status == 200
    conn.close()
    app.stop()


def test_links_that_lead_out_of_the_recordings_are_not_followed(sonarch, workdir, archive):
    """Download and delete resolve the real path of the channel directory and of the file: both must lie
    inside the real recordings directory."""
    rec = archive
    outside = workdir / "outside"
    write_file(outside / "secret.wav", b"secret")
    write_file(outside / "victim.wav", b"victim")
    write_file(rec / "channel1" / "t.wav", b"inside")
    os.symlink(outside, rec / "evil")                              # channel link to a directory outside
    os.symlink("/etc", rec / "etc")                                # the same to a system directory
    os.symlink(outside / "secret.wav", rec / "channel1" / "out.wav")  # file link to a file outside
    os.symlink(rec / "channel1", rec / "alias")                    # channel link that stays inside

    app, c = start(sonarch)
    downloads = [
        ("evil", "secret.wav", 404, None),
        ("etc", "hostname", 404, None),
        ("etc", "passwd", 404, None),
        ("channel1", "out.wav", 404, None),
        ("alias", "t.wav", 200, b"inside"),
    ]
    for channel, name, status, body in downloads:
        r = dl(c, channel, name)
        assert r.status == status, (channel, name, r.status, r.text)
        if body is None:
            assert r.json() == error_envelope("File not found"), (channel, name)
        else:
            assert r.body == body

    r = c.post("/api/delete-recordings", {"files": [
        {"channel_id": "evil", "filename": "victim.wav"},
        {"channel_id": "channel1", "filename": "out.wav"},
    ]})
    assert r.status == 207, r.text
    assert r.json()["deleted_count"] == 0
    errors = r.json()["errors"]
    assert errors[0].startswith("Failed to delete victim.wav: remove ")
    assert errors[0].endswith("/evil/victim.wav: no such file or directory"), errors[0]
    assert errors[1:] == ["Failed to delete out.wav: not a regular file"]
    assert (outside / "victim.wav").read_bytes() == b"victim"
    assert (outside / "secret.wav").exists() and os.path.islink(rec / "channel1" / "out.wav")
    # The listing never walks into a linked channel directory either.
    names = {(e["channel_id"], e["filename"]) for e in c.get("/api/recordings").json()}
    assert names == {("channel1", "t.wav")}
    app.stop()
