"""The far side of the VPN suites: a peer network namespace joined to the suite's own by a veth pair
(veth0 192.168.77.2/24 here, veth1 192.168.77.1/24 there), a WireGuard server on wireguard-go and an
OpenVPN server run from a renamed copy of openvpn (so the appliance's `killall openvpn` spares it),
with self-signed EC certificates pinned by fingerprint both ways and a password check script.

Run only inside the VPN suites' namespaces (ns/vpn-namespaces.sh). Also usable as a script for the
browser suite: `python3 vpnpeer.py wireguard DIR` sets up the peer and a WireGuard server, prints the
keys as JSON and stays until its standard input closes.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys

from harness import wait_until

LOCAL_IP = "192.168.77.2"
PEER_IP = "192.168.77.1"
WG_SERVER_IP = "10.8.0.1"
WG_CLIENT_ADDRESS = "10.8.0.2/24"
OVPN_USER = "operator"
OVPN_PASSWORD = "tunnel pw\\1"


def run(*cmd, check=True, input=None):
    r = subprocess.run(list(cmd), capture_output=True, text=True, input=input, timeout=60)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)}: {r.returncode} {r.stdout} {r.stderr}")
    return r




def wg_keypair():
    private = run("wg", "genkey").stdout.strip()
    public = run("wg", "pubkey", input=private + "\n").stdout.strip()
    return private, public


class Peer:
    def __init__(self, tmp):
        self.tmp = pathlib.Path(tmp)
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        mine = os.readlink("/proc/self/ns/net")
        wait_until(lambda: os.path.exists(self.ns) and os.readlink(self.ns) != mine, timeout=60, what="peer namespace")
        # The pair of an earlier peer goes with its namespace, which the kernel tears down a little later.
        wait_until(lambda: run("ip", "link", "show", "veth0", check=False).returncode != 0, timeout=30,
                   what="the earlier veth0 gone")
        run("ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
        run("ip", "link", "set", "veth1", "netns", str(self.holder.pid))
        run("ip", "addr", "add", LOCAL_IP + "/24", "dev", "veth0")
        run("ip", "link", "set", "veth0", "up")
        self.run("ip", "link", "set", "lo", "up")
        self.run("ip", "addr", "add", PEER_IP + "/24", "dev", "veth1")
        self.run("ip", "link", "set", "veth1", "up")
        self.servers = []

    @property
    def ns(self):
        return f"/proc/{self.holder.pid}/ns/net"

    def run(self, *cmd, check=True, input=None):
        return run("nsenter", f"--net={self.ns}", *cmd, check=check, input=input)

    def close(self):
        for s in self.servers:
            s.stop()
        run("ip", "link", "delete", "veth0", check=False)  # both ends, at once
        self.holder.kill()
        self.holder.wait()


class WireGuardServer:
    """wgsrv at 10.8.0.1/24 in the peer, listening on 51820 for one client key at 10.8.0.2/32."""

    def __init__(self, peer, client_public):
        self.peer = peer
        self.client_public = client_public
        self.private, self.public = wg_keypair()
        peer.servers.append(self)

    def up(self):
        key = self.peer.tmp / "wgsrv.key"
        key.write_text(self.private + "\n")
        key.chmod(0o600)
        self.peer.run("wireguard-go", "wgsrv")
        self.peer.run("wg", "set", "wgsrv", "listen-port", "51820", "private-key", str(key),
                      "peer", self.client_public, "allowed-ips", "10.8.0.2/32")
        self.peer.run("ip", "addr", "add", WG_SERVER_IP + "/24", "dev", "wgsrv")
        self.peer.run("ip", "link", "set", "wgsrv", "up")
        return self

    def down(self):
        self.peer.run("ip", "link", "delete", "wgsrv", check=False)

    def stop(self):
        self.down()


def _ec_cert(directory, name):
    key, crt = directory / f"{name}.key", directory / f"{name}.crt"
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", str(key), "-out", str(crt), "-days", "30", "-subj", f"/CN={name}")
    fp = run("openssl", "x509", "-in", str(crt), "-noout", "-fingerprint", "-sha256").stdout
    return key.read_text(), crt.read_text(), fp.strip().split("=", 1)[1]


class OpenVPNServer:
    """A copy of openvpn named ovpn-server in the peer: 10.9.0.1 of 10.9.0.0/24 on UDP 1194, one
    password account (OVPN_USER, OVPN_PASSWORD), certificates pinned by fingerprint both ways."""

    def __init__(self, peer):
        self.peer = peer
        self.dir = peer.tmp / "ovpn-server"
        self.dir.mkdir(exist_ok=True)
        self.binary = self.dir / "ovpn-server"
        shutil.copy(shutil.which("openvpn"), self.binary)
        self.key, self.crt, self.fp = _ec_cert(self.dir, "server")
        self.client_key, self.client_crt, self.client_fp = _ec_cert(self.dir, "client")
        check = self.dir / "check.sh"
        check.write_text("#!/bin/sh\n"
                         f"[ \"$(sed -n 1p \"$1\")\" = '{OVPN_USER}' ] && [ \"$(sed -n 2p \"$1\")\" = '{OVPN_PASSWORD}' ]\n")
        check.chmod(0o755)
        (self.dir / "server.conf").write_text(f"""dev tun
proto udp
local {PEER_IP}
port 1194
server 10.9.0.0 255.255.255.0
topology subnet
dh none
keepalive 2 6
script-security 2
auth-user-pass-verify {check} via-file
cert {self.dir}/server.crt
key {self.dir}/server.key
peer-fingerprint {self.client_fp}
verb 3
""")
        self.proc = None
        self.log = self.dir / "server.log"
        peer.servers.append(self)

    def client_config(self):
        """The operator's configuration file for the appliance."""
        return f"""client
dev tun
proto udp
remote {PEER_IP} 1194
nobind
connect-retry 1 1
peer-fingerprint {self.fp}
auth-user-pass
<cert>
{self.client_crt}</cert>
<key>
{self.client_key}</key>
"""

    def start(self):
        out = open(self.log, "ab")
        self.proc = subprocess.Popen(["nsenter", f"--net={self.peer.ns}", str(self.binary), "--config",
                                      str(self.dir / "server.conf")], stdout=out, stderr=out, cwd=self.dir)
        wait_until(lambda: "Initialization Sequence Completed" in self.log.read_text(errors="replace"),
                   timeout=60, what="the OpenVPN server")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.proc = None


def reexec_in_namespaces(script, args):
    """For benchmarks run by hand: runs `script` again inside the namespaces of the VPN suites (see
    ns/vpn-namespaces.sh: /tmp overlaid, never hidden) unless it already is. sh stays pid 1 there and reaps the detached daemons."""
    if os.environ.get("SONARCH_VPN_NAMESPACES") == "1":
        return
    inner = ("mount -t tmpfs tmpfs /run && mkdir -p /run/overlay/tmp/upper /run/overlay/tmp/work && "
             "mount -t overlay overlay -o lowerdir=/tmp,upperdir=/run/overlay/tmp/upper,"
             "workdir=/run/overlay/tmp/work /tmp && "
             "mount -t tmpfs -o mode=0700 tmpfs /etc/wireguard && ip link set lo up && "
             "SONARCH_VPN_NAMESPACES=1 /usr/bin/python3 \"$0\" \"$@\"")
    os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork",
                          "--mount-proc", "--", "sh", "-c", inner, script, *args])


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "wireguard":
    peer = Peer(sys.argv[2])
    client_private, client_public = wg_keypair()
    server = WireGuardServer(peer, client_public).up()
    print(json.dumps({"private_key": client_private, "peer_public_key": server.public}), flush=True)
    sys.stdin.read()
    peer.close()
