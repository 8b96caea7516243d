"""The directory browser on the real binary: the roots and their boundaries, paths that climb out,
files, missing paths, links that lead out of the roots, the item order and the exact reply bytes."""

import json
import os
import pathlib
import stat
import time
import urllib.parse

import pytest

from harness import error_envelope


def rfc3339(ns):
    """The appliance's time form: local time, up to nine fraction digits without trailing zeros."""
    sec, frac = divmod(ns, 10**9)
    lt = time.localtime(sec)
    text = time.strftime("%Y-%m-%dT%H:%M:%S", lt)
    if frac:
        text += "." + f"{frac:09d}".rstrip("0")
    off = lt.tm_gmtoff
    if off == 0:
        return text + "Z"
    sign = "+" if off > 0 else "-"
    off = abs(off)
    return text + f"{sign}{off // 3600:02d}:{off % 3600 // 60:02d}"


def wire(value):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") + "\n").encode()


def item(path):
    st = os.lstat(path)
    return {"name": os.path.basename(path), "path": str(path), "is_dir": stat.S_ISDIR(st.st_mode),
            "size": st.st_size, "mod_time": rfc3339(st.st_mtime_ns)}


def browse(c, path=None):
    q = "" if path is None else "?path=" + urllib.parse.quote(str(path), safe="")
    return c.get("/api/browse" + q)


@pytest.fixture
def tree(tmp_path):
    """A folder of known entries: mixed-case names, a hostile name, sizes, times, links out."""
    root = pathlib.Path(os.path.realpath(tmp_path)) / "tree"
    root.mkdir()
    files = {"beta.wav": 1000, "Alpha.txt": 3, "<img src=x onerror=alert(1)>.ovpn": 0, "client.OVPN": 4096,
             "Ёлка.conf": 12}
    for n, (name, size) in enumerate(files.items()):
        p = root / name
        p.write_bytes(b"x" * size)
        os.utime(p, ns=(1_700_000_000_000_000_000 + n, 1_700_000_000_123_456_789 + n * 10**9))
    for name in ("zeta", "Docs", "архив"):
        (root / name).mkdir()
        os.utime(root / name, ns=(1_700_000_000_000_000_000, 1_700_000_500_500_000_000))
    os.symlink("/etc", root / "etc-link")
    os.symlink("/etc/hostname", root / "hostname-link")
    os.symlink(root / "Docs", root / "docs-link")
    return root


def test_listing_order_and_exact_bytes(api, tree):
    app, c = api
    r = browse(c, tree)
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    order = ["Docs", "zeta", "архив",  # directories first (links are not), then by lower-cased name
             "<img src=x onerror=alert(1)>.ovpn", "Alpha.txt", "beta.wav", "client.OVPN", "docs-link",
             "etc-link", "hostname-link", "Ёлка.conf"]
    want = {"current_path": str(tree), "parent_path": str(tree.parent), "is_dir": True,
            "items": [item(tree / n) for n in order]}
    assert r.body == wire(want)
    assert list(json.loads(r.body)["items"][0]) == ["name", "path", "is_dir", "size", "mod_time"]


def test_a_file_is_one_item(api, tree):
    app, c = api
    r = browse(c, tree / "beta.wav")
    want = {"current_path": str(tree / "beta.wav"), "parent_path": str(tree), "is_dir": False,
            "items": [item(tree / "beta.wav")]}
    assert (r.status, r.body) == (200, wire(want))


def test_root_and_the_roots(api):
    app, c = api
    for query in (None, "", "/", "//", "/tmp/.."):
        r = browse(c, query)
        assert r.status == 200, query
        got = r.json()
        assert (got["current_path"], got["parent_path"], got["is_dir"]) == ("/", "", True)
        names = [i["name"] for i in got["items"]]
        assert "tmp" in names and "etc" in names
        assert all(i["path"] == "/" + i["name"] for i in got["items"])
    r = browse(c, "/tmp")
    got = r.json()
    assert (r.status, got["current_path"], got["parent_path"], got["is_dir"]) == (200, "/tmp", "/", True)
    dirs = [i for i in got["items"] if i["is_dir"]]
    assert got["items"][:len(dirs)] == dirs  # directories first
    if os.path.isdir("/etc/openvpn"):
        assert browse(c, "/etc/openvpn").status == 200


def test_below_a_root_relative_and_through_links(api, tree, workdir):
    app, c = api
    r = browse(c, tree / "Docs" / ".." / "zeta")
    assert (r.status, r.json()["current_path"], r.json()["items"]) == (200, str(tree / "zeta"), [])
    # A link inside the roots is listed at its real place.
    r = browse(c, tree / "docs-link")
    assert (r.status, r.json()["current_path"], r.json()["parent_path"]) == (200, str(tree / "Docs"), str(tree))
    # Relative paths are taken against the working directory (which lies in /tmp here).
    (workdir / "sub").mkdir()
    r = browse(c, "sub")
    assert (r.status, r.json()["current_path"]) == (200, os.path.realpath(workdir / "sub"))


@pytest.mark.parametrize("path,status,message", [
    ("/etc", 403, "Access denied"),
    ("/etc/passwd", 403, "Access denied"),
    ("/usr/bin", 403, "Access denied"),
    ("/tmpx", 403, "Access denied"),
    ("/tmp-other/x", 403, "Access denied"),
    ("/homes", 403, "Access denied"),
    ("/var/../etc", 403, "Access denied"),
    ("/tmp/../../etc/shadow", 403, "Access denied"),
    ("/etc/openvpnx", 403, "Access denied"),
    ("/nonexistent-root/x", 403, "Access denied"),  # checked before it is looked up
    ("/tmp/sonarch-browse-missing-entry", 404, "Path not found"),
    ("/home/nobody-here/x", 404, "Path not found"),
])
def test_refusals(api, path, status, message):
    app, c = api
    r = browse(c, path)
    assert (r.status, r.json()) == (status, error_envelope(message))


def test_links_that_lead_out_are_refused(api, tree):
    app, c = api
    for link in ("etc-link", "hostname-link"):
        r = browse(c, tree / link)
        assert (r.status, r.json()) == (403, error_envelope("Access denied")), link
    r = browse(c, tree / "etc-link" / "hostname")
    assert (r.status, r.json()) == (403, error_envelope("Access denied"))
    r = browse(c, tree / "etc-link" / "missing")
    assert (r.status, r.json()) == (404, error_envelope("Path not found"))


def test_other_methods(api):
    app, c = api
    r = c.request("POST", "/api/browse?path=/tmp")
    assert (r.status, r.text) == (405, "Method not allowed\n")
