"""The disk endpoints on the real binary with real lsblk, blkid, mkfs, mount and ntfs-3g, on loop
devices of each test's own (ns/test_admin_disks.sh; the mkfs doubles run the real tool only on them)."""

import json
import pathlib
import re
import sqlite3
import subprocess

import pytest

from adminutil import clear_fakes_log, fakes_log, images_env, loop_disks, sh  # noqa: F401
from harness import error_envelope, start_logged_in, wait_until

# Mount points must lie below /mnt or /media (overlaid by ns/test_admin_disks.sh).
MNT = pathlib.Path("/mnt/sonarch-test")


@pytest.fixture
def disk(loop_disks):
    return loop_disks("disk")


@pytest.fixture
def api(sonarch, disk):
    app, client = start_logged_in(sonarch, env=dict(images_env([disk]),
                                                    SONARCH_TEST_TIMINGS="httpWriteTimeout=1000"))
    yield app, client, disk
    app.stop()


def blkid(dev, tag):
    return sh("blkid", "-o", "value", "-s", tag, dev, check=False).strip()


def mounted_at(path):
    return subprocess.run(["mountpoint", "-q", str(path)]).returncode == 0


def mkfs_runs(app):
    return [line for line in fakes_log(app) if line.startswith("mkfs.")]


def setting(app, key):
    with app.db() as db:
        row = db.execute("select value from settings where key = ?", (key,)).fetchone()
    return row[0] if row else None


def key_of(dev):
    return "disk_mount_" + dev.replace("/", "_")


@pytest.mark.parametrize("filesystem, label, blkid_type", [
    ("ext4", "REC_Д", "ext4"),
    ("ntfs", "REC", "ntfs"),
    ("exfat", "REC", "exfat"),
    ("fat32", "REC", "vfat"),
    ("", "", "ext4"),
])
def test_each_filesystem_formats(api, filesystem, label, blkid_type):
    app, c, disk = api
    body = {"device": disk.parts[1], "label": label}
    if filesystem:
        body["filesystem"] = filesystem
    r = c.post("/api/disk/format", body, timeout=300)
    assert (r.status, r.json()) == (200, {"status": "formatted"}), r.text
    assert blkid(disk.parts[1], "TYPE") == blkid_type
    if label:
        assert blkid(disk.parts[1], "LABEL") == label
    app.wait_for_log(re.escape(f"Formatted {disk.parts[1]} successfully"))


def test_mount_save_unmount_and_auto_mount(api):
    app, c, disk = api
    for p in disk.parts:
        assert c.post("/api/disk/format", {"device": p, "filesystem": "ext4"}, timeout=300).status == 200
    m1, m2 = MNT / "one", MNT / "two words"
    clear_fakes_log(app)
    r = c.post("/api/disk/mount", {"device": disk.parts[0], "mount_point": str(m1), "save_config": True})
    assert (r.status, r.json()) == (200, {"status": "mounted"}), r.text
    assert mounted_at(m1)
    assert f"sudo mount -t auto {disk.parts[0]} {m1}" in fakes_log(app)
    assert setting(app, key_of(disk.parts[0])) == json.dumps(
        {"device": disk.parts[0], "mount_point": str(m1), "enabled": True}, separators=(",", ":"))
    r = c.post("/api/disk/mount", {"device": disk.parts[1], "mount_point": str(m2), "save_config": True})
    assert r.status == 200, r.text

    r = c.post("/api/disk/mount", {"device": disk.parts[1], "mount_point": str(m1)})
    assert (r.status, r.json()) == (500, error_envelope(f"already mounted at {m1}"))

    listed = {d["device"]: d for d in c.get("/api/disks").json()}
    assert not any(dev.startswith("/dev/loop") for dev in listed)  # loop devices are never listed
    configs = c.get("/api/disk/mount-configs").json()
    assert sorted(configs, key=lambda x: x["device"]) == [
        {"device": disk.parts[0], "mount_point": str(m1), "enabled": True},
        {"device": disk.parts[1], "mount_point": str(m2), "enabled": True}]

    # Unmount: one keeps its entry, the other blanks it.
    r = c.post("/api/disk/unmount", {"mount_point": str(m1), "device": disk.parts[0]})
    assert (r.status, r.json()) == (200, {"status": "unmounted"})
    r = c.post("/api/disk/unmount", {"mount_point": str(m2), "device": disk.parts[1], "remove_config": True})
    assert r.status == 200
    assert not mounted_at(m1) and not mounted_at(m2)
    assert setting(app, key_of(disk.parts[1])) == ""
    assert {"device": "", "mount_point": "", "enabled": False} in c.get("/api/disk/mount-configs").json()
    r = c.post("/api/disk/unmount", {"mount_point": str(m2)})
    assert r.status == 500 and r.json()["message"].startswith("unmount failed: exit status 32, output: umount: ")

    assert c.get("/api/disk/auto-mount").text == "Method not allowed\n"
    r = c.post("/api/disk/auto-mount", timeout=120)
    assert (r.status, r.json()) == (200, {"status": "auto_mount_completed"})
    assert mounted_at(m1) and not mounted_at(m2)
    app.wait_for_log(re.escape(f"Successfully auto-mounted {disk.parts[0]} to {m1}"))
    mark = len(app.stderr())
    assert c.post("/api/disk/auto-mount", timeout=120).status == 200
    app.wait_for_log(re.escape(f"Already mounted: {disk.parts[0]} at {m1}"), start=mark)
    sh("umount", str(m1))


def test_ntfs_mounts_through_ntfs_3g(api):
    app, c, disk = api
    p = disk.parts[1]
    assert c.post("/api/disk/format", {"device": p, "filesystem": "ntfs"}, timeout=300).status == 200
    clear_fakes_log(app)
    r = c.post("/api/disk/mount", {"device": p, "mount_point": str(MNT / "ntfs")}, timeout=120)
    assert r.status == 200, r.text
    assert f"sudo mount -t ntfs-3g {p} {MNT / 'ntfs'}" in fakes_log(app)
    # mkfs.ntfs -F would format it while mounted; the appliance must refuse first.
    r = c.post("/api/disk/format", {"device": p, "filesystem": "ntfs"})
    assert (r.status, r.json()) == (500, error_envelope("device is mounted, please unmount first"))
    assert mkfs_runs(app) == []
    assert c.post("/api/disk/unmount", {"mount_point": str(MNT / "ntfs")}, timeout=120).status == 200


def test_format_refusals_run_no_mkfs(api):
    app, c, disk = api
    assert c.post("/api/disk/format", {"device": disk.parts[0]}, timeout=300).status == 200
    assert c.post("/api/disk/mount", {"device": disk.parts[0], "mount_point": str(MNT / "busy")}).status == 200
    root_disk = sh("findmnt", "-n", "-o", "SOURCE", "/").strip()
    clear_fakes_log(app)
    cases = [
        ({"device": disk.parts[0]}, 500, "device is mounted, please unmount first"),
        ({"device": disk.dev}, 500, "device is mounted, please unmount first"),  # holds a mounted partition
        ({"device": disk.parts[1], "filesystem": "xfs"}, 500, "unsupported filesystem: xfs"),
        ({"device": disk.parts[1], "filesystem": "EXT4"}, 500, "unsupported filesystem: EXT4"),
        ({"device": disk.parts[1], "label": "a\nb"}, 400, "invalid label"),
        ({"device": "/dev/null"}, 400, "invalid device: not a block device"),
        ({"device": "/dev/../" + disk.parts[1][5:]}, 400, "invalid device"),
        ({"device": "-F"}, 400, "invalid device"),
        ({"device": ""}, 400, "Device required"),
        ({"device": 7}, 400, "Invalid request body"),
    ]
    if root_disk.startswith("/dev/") and pathlib.Path(root_disk).is_block_device():
        cases.append(({"device": root_disk}, 500, "device is mounted, please unmount first"))
    for body, status, message in cases:
        r = c.post("/api/disk/format", body)
        assert (r.status, r.json()) == (status, error_envelope(message)), body
    assert mkfs_runs(app) == []
    sh("umount", str(MNT / "busy"))


def test_mount_refusals_and_resolved_devices(api):
    app, c, disk = api
    assert c.post("/api/disk/format", {"device": disk.parts[0]}, timeout=300).status == 200
    clear_fakes_log(app)
    cases = [
        ({"device": disk.parts[0], "mount_point": "mnt/usb"}, "invalid mount point"),
        ({"device": disk.parts[0], "mount_point": "/run/x/../../etc"}, "invalid mount point"),
        ({"device": "/etc/passwd", "mount_point": "/mnt/x"}, "invalid device"),
        ({"device": "/dev/null", "mount_point": "/mnt/x"}, "invalid device: not a block device"),
        ({"device": "", "mount_point": "/mnt/x"}, "Device and mount point required"),
        ({"device": disk.parts[0], "mount_point": "/mnt/x", "save_config": "yes"}, "Invalid request body"),
    ]
    for body, message in cases:
        r = c.post("/api/disk/mount", body)
        assert (r.status, r.json()) == (400, error_envelope(message)), body
    r = c.post("/api/disk/unmount", {"mount_point": "relative"})
    assert (r.status, r.json()) == (400, error_envelope("invalid mount point"))
    assert [line for line in fakes_log(app) if line.startswith("sudo")] == []

    # A path that resolves to the partition: the tool gets the resolved path.
    link = pathlib.Path("/dev/./" + disk.parts[0][5:])
    r = c.post("/api/disk/mount", {"device": str(link), "mount_point": str(MNT / "resolved")})
    assert r.status == 200, r.text
    assert f"sudo mount -t auto {disk.parts[0]} {MNT / 'resolved'}" in fakes_log(app)
    sh("umount", str(MNT / "resolved"))


def test_mount_points_only_below_mnt_and_media(api):
    app, c, disk = api
    assert c.post("/api/disk/format", {"device": disk.parts[0]}, timeout=300).status == 200
    workdata = app.workdir / "data"
    outside = pathlib.Path("/mnt/leads-out")
    outside.symlink_to("/etc")
    inside = pathlib.Path("/mnt/leads-in")
    (MNT / "real").mkdir(parents=True, exist_ok=True)
    inside.symlink_to(MNT / "real")
    below = "invalid mount point: must be below /mnt or /media"
    link = "invalid mount point: a symbolic link on the way"
    try:
        clear_fakes_log(app)
        mounts = [
            ("/etc/cron.d", below),
            ("/usr/sbin", below),
            (str(workdata), below),
            ("/mnt", below),
            ("/media", below),
            ("/mntx/usb", below),
            ("/mnt/../etc", "invalid mount point"),
            (str(outside), link),
            (str(outside / "cron.d"), link),
            (str(inside / "usb"), link),
        ]
        for mount_point, message in mounts:
            r = c.post("/api/disk/mount", {"device": disk.parts[0], "mount_point": mount_point,
                                           "save_config": True})
            assert (r.status, r.json()) == (400, error_envelope(message)), mount_point
        unmounts = [("/", below), ("/proc", below), ("/etc/cron.d", below), ("/mnt", below),
                    (str(outside), link), ("/mnt/never-made", "invalid mount point: no such directory")]
        for mount_point, message in unmounts:
            r = c.post("/api/disk/unmount", {"mount_point": mount_point})
            assert (r.status, r.json()) == (400, error_envelope(message)), mount_point
        assert fakes_log(app) == []  # nothing ran through sudo
        assert not (pathlib.Path("/etc") / "usb").exists() and not (MNT / "real" / "usb").exists()
        assert mounted_at("/proc") and setting(app, key_of(disk.parts[0])) is None

        # A stored entry (an older version saved it) meets the same rule when auto-mounted.
        db = sqlite3.connect(str(app.workdir / "data" / "sonarch.db"), timeout=10)
        db.execute("insert or replace into settings (key, value) values (?, ?)",
                   (key_of(disk.parts[0]), json.dumps({"device": disk.parts[0], "mount_point": "/etc/cron.d",
                                                       "enabled": True}, separators=(",", ":"))))
        db.commit()
        db.close()
        r = c.post("/api/disk/auto-mount", timeout=120)
        assert (r.status, r.json()) == (200, {"status": "auto_mount_completed"})
        app.wait_for_log(re.escape(f"Failed to auto-mount {disk.parts[0]}: {below}"))
        assert [line for line in fakes_log(app) if "mount" in line.split()[:2]] == []
        assert not mounted_at("/etc/cron.d")

        # The card's own example still works, the directory made on the way.
        usb = pathlib.Path("/mnt/usb")
        assert not usb.exists()
        r = c.post("/api/disk/mount", {"device": disk.parts[0], "mount_point": "/mnt//usb/"})
        assert (r.status, r.json()) == (200, {"status": "mounted"}), r.text
        assert mounted_at(usb) and oct(usb.stat().st_mode & 0o777) == "0o755"
        assert f"sudo mount -t auto {disk.parts[0]} /mnt/usb" in fakes_log(app)
        r = c.post("/api/disk/unmount", {"mount_point": "/mnt/usb"})
        assert (r.status, r.json()) == (200, {"status": "unmounted"})
        assert "sudo umount /mnt/usb" in fakes_log(app) and not mounted_at(usb)
    finally:
        for p in (outside, inside):
            p.unlink()
        subprocess.run(["umount", "/mnt/usb"], capture_output=True)


def test_listing_with_real_lsblk_and_a_pairs_fixture(sonarch, tmp_path):
    fixture = tmp_path / "lsblk.txt"
    fixture.write_text(
        'NAME="sda" SIZE="931.5G" TYPE="disk" FSTYPE="" MOUNTPOINT="" LABEL=""\n'
        'NAME="sda1" SIZE="931.5G" TYPE="part" FSTYPE="ntfs" MOUNTPOINT="/" LABEL="\\xd0\\x90\\x20B"\n'
        'NAME="sdb1" SIZE="" TYPE="part" FSTYPE="" MOUNTPOINT="/nonexistent" LABEL=""\n'
        'NAME="loop3" SIZE="160M" TYPE="loop" FSTYPE="" MOUNTPOINT="" LABEL=""\n'
        'NAME="sr0" SIZE="1024M" TYPE="rom" FSTYPE="" MOUNTPOINT="" LABEL=""\n')
    app, c = start_logged_in(sonarch, env={"SONARCH_FAKE_LSBLK_FILE": str(fixture)})
    disks = c.get("/api/disks").json()
    assert [d["device"] for d in disks] == ["/dev/sda", "/dev/sda1", "/dev/sdb1"]
    assert list(disks[0]) == ["device", "size", "type", "filesystem", "mount_point", "free", "label"]
    assert disks[0] == {"device": "/dev/sda", "size": "931.5G", "type": "disk", "filesystem": "",
                        "mount_point": "", "free": "", "label": ""}
    assert disks[1]["label"] == "А B" and disks[1]["filesystem"] == "ntfs"
    assert disks[1]["free"] == sh("df", "-h", "/").splitlines()[1].split()[3]
    assert disks[2]["free"] == "unknown" and disks[2]["size"] == ""
    app.stop()

    app, c = start_logged_in(sonarch, env={"SONARCH_FAKE_LSBLK_FILE": None})
    real = [line for line in sh("lsblk", "-P", "-o", "NAME", "-n").splitlines()]
    names = [re.match(r'NAME="([^"]*)"', line).group(1) for line in real]
    expected = ["/dev/" + n for n in names if not n.startswith("loop") and n != "sr0"]
    assert [d["device"] for d in c.get("/api/disks").json()] == expected
    app.stop()


def test_a_long_ntfs_format_gets_its_reply_and_listings_do_not_wait(sonarch, loop_disks):
    import threading

    big = loop_disks("big", size="400M", parts=1)
    app, c = start_logged_in(sonarch, env=dict(images_env([big]), SONARCH_TEST_TIMINGS="httpWriteTimeout=1000"))
    result = {}

    def fmt():
        result["reply"] = c.post("/api/disk/format", {"device": big.parts[0], "filesystem": "ntfs"}, timeout=300)

    t = threading.Thread(target=fmt)
    t.start()
    wait_until(lambda: mkfs_runs(app), what="mkfs.ntfs started")
    assert c.get("/api/disks").status == 200
    assert c.get("/api/disk/mount-configs").status == 200
    assert t.is_alive(), "the listing waited for the format"
    t.join(300)
    r = result["reply"]
    assert (r.status, r.json()) == (200, {"status": "formatted"})
    assert blkid(big.parts[0], "TYPE") == "ntfs"
    app.stop()
