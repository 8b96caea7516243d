"""What the administration suites share: the namespace guard, links (veth pairs, bridges), a DHCP server
in a peer namespace, loop-device disks, and the log of the tool doubles.

These suites run real network, disk and clock tools. They refuse to run outside the namespaces that
admin_namespace.sh makes (ns/<suite>.sh), so nothing they do can reach this machine's interfaces,
/etc files, clock or disks; loop devices are the only shared objects, and each test detaches its own."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from harness import wait_until

IMAGES_DIR = pathlib.Path("/run/sonarch-test-images")


def _namespaced():
    try:
        status = pathlib.Path("/proc/self/status").read_text()
    except OSError:
        return False
    bnd = re.search(r"^CapBnd:\s*([0-9a-f]+)", status, re.M)
    sys_time_dropped = bnd is not None and not (int(bnd.group(1), 16) >> 25) & 1
    return sys_time_dropped and os.getpid() < 1000 and IMAGES_DIR.is_dir()


if not _namespaced():
    pytest.exit("administration suites run only inside tests/system/admin_namespace.sh", returncode=1)


def sh(*argv, check=True, timeout=60):
    r = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    if check and r.returncode != 0:
        pytest.fail(f"{' '.join(argv)} failed ({r.returncode}): {r.stdout}")
    return r.stdout


def ip(*args, check=True):
    return sh("ip", *args, check=check)




class Links:
    """Links made by a test, deleted at its end."""

    def __init__(self):
        self.made = []

    def veth(self, name, peer, mac=None, up=True):
        ip("link", "add", name, "type", "veth", "peer", "name", peer)
        self.made.append(name)
        if mac:
            ip("link", "set", name, "address", mac)
        if up:
            ip("link", "set", name, "up")
            ip("link", "set", peer, "up", check=False)
        return name

    def bridge(self, name):
        ip("link", "add", name, "type", "bridge")
        self.made.append(name)
        return name

    def cleanup(self):
        for name in self.made:
            ip("link", "del", name, check=False)


@pytest.fixture
def links():
    l = Links()
    yield l
    l.cleanup()


class DhcpPeer:
    """A namespace holding one end of a veth pair, 192.168.77.1/24 on it and dnsmasq serving leases."""

    def __init__(self, tmp, ifname, peer="srv0"):
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        wait_until(lambda: os.readlink(f"/proc/{self.holder.pid}/ns/net") != os.readlink("/proc/self/ns/net"),
                   what="peer namespace")
        ip("link", "add", ifname, "type", "veth", "peer", "name", peer)
        ip("link", "set", ifname, "up")
        ip("link", "set", peer, "netns", str(self.holder.pid))
        self.ns = ["nsenter", "-t", str(self.holder.pid), "-n"]
        sh(*self.ns, "ip", "link", "set", "lo", "up")
        sh(*self.ns, "ip", "addr", "add", "192.168.77.1/24", "dev", peer)
        sh(*self.ns, "ip", "link", "set", peer, "up")
        self.dnsmasq = subprocess.Popen(
            self.ns + ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", f"--interface={peer}",
                       "--bind-interfaces", "--dhcp-range=192.168.77.50,192.168.77.60,1h",
                       f"--dhcp-leasefile={tmp}/dnsmasq.leases", "--dhcp-option=option:router,192.168.77.1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ifname = ifname

    def stop(self):
        for p in (self.dnsmasq, self.holder):
            p.kill()
            p.wait()
        ip("link", "del", self.ifname, check=False)


class LoopDisk:
    """An image file with two partitions behind a loop device of this test."""

    def __init__(self, name, size="160M", parts=2):
        self.image = IMAGES_DIR / f"{name}-{os.getpid()}.img"
        sh("truncate", "-s", size, str(self.image))
        layout = "label: dos\n" + "".join(",60M,L\n" for _ in range(parts - 1)) + ",,L\n"
        subprocess.run(["sfdisk", "-q", str(self.image)], input=layout, text=True, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.dev = sh("losetup", "-f", "--show", "-P", str(self.image)).strip()
        sh("partx", "-a", self.dev, check=False)
        self.parts = [f"{self.dev}p{i}" for i in range(1, parts + 1)]
        wait_until(lambda: all(pathlib.Path(p).exists() for p in self.parts), what="partition nodes")

    def detach(self):
        for target in sh("findmnt", "-rn", "-o", "TARGET,SOURCE", check=False).splitlines():
            fields = target.split(" ")
            if len(fields) == 2 and (fields[1] == self.dev or fields[1] in self.parts):
                sh("umount", "-l", fields[0].replace("\\x20", " "), check=False)
        sh("losetup", "-d", self.dev, check=False)
        self.image.unlink(missing_ok=True)


@pytest.fixture
def loop_disks():
    made = []

    def make(name="disk", size="160M", parts=2):
        d = LoopDisk(name, size, parts)
        made.append(d)
        return d

    yield make
    for d in made:
        d.detach()


class Outcomes:
    """The directory $SONARCH_FAKE_OUTCOMES of the doubles: `outcomes("ntpdate", 1)` sets a tool's outcome
    (an exit status, or a fixture's text) while the appliance runs."""

    def __init__(self, directory):
        self.dir = directory
        directory.mkdir()

    def __call__(self, name, value):
        (self.dir / name).write_text(str(value))

    def env(self):
        return {"SONARCH_FAKE_OUTCOMES": str(self.dir)}


@pytest.fixture
def outcomes(tmp_path):
    return Outcomes(tmp_path / "outcomes")


def images_env(disks):
    return {"SONARCH_TEST_IMAGES": ":".join(str(d.image) for d in disks)}


def fakes_log(app):
    """The doubles' log without the audio device scan, which runs at start-up in the background."""
    path = pathlib.Path(app.env["SONARCH_FAKES_LOG"])
    lines = path.read_text().splitlines() if path.exists() else []
    return [line for line in lines if not line.startswith("arecord ")]


def clear_fakes_log(app):
    pathlib.Path(app.env["SONARCH_FAKES_LOG"]).write_text("")


def have(tool):
    return shutil.which(tool) is not None
