#!/usr/bin/python3
"""Failover from WireGuard to OpenVPN with the appliance's own intervals (about 100 s; run it once).

WireGuard is the default VPN and works; OpenVPN is enabled and idle. The WireGuard server's interface is
deleted and the time until the first ping reply through tun0 is measured. The goal is at most 1.0x of
3 x 30 s of failed checks + 3 s of switch pause + 2 s of probes + one direct start of openvpn (the
same configuration started from a shell and timed to its first ping reply in the same run).

Run: /usr/bin/python3 bench/vpn_failover.py build-test   (it enters network, mount and pid namespaces
of its own; nothing leaves them).
"""

import subprocess
import sys
import tempfile
import time

from vpnbench import Appliance, first_reply, tool_env
from harness import wait_until
from vpnpeer import (OVPN_PASSWORD, OVPN_USER, OpenVPNServer, Peer, WireGuardServer, reexec_in_namespaces,
                     wg_keypair)

reexec_in_namespaces(__file__, sys.argv[1:])


def direct_openvpn_start(server, tmp):
    """A shell start of the same configuration, as the appliance would launch it, to the first reply."""
    auth = f"{tmp}/auth.txt"
    with open(auth, "w") as f:
        f.write(f"{OVPN_USER}\n{OVPN_PASSWORD}\n")
    conf = f"{tmp}/direct.conf"
    with open(conf, "w") as f:
        f.write(server.client_config().replace("auth-user-pass\n", f"auth-user-pass {auth}\n") +
                "\ndaemon\nlog /tmp/openvpn-direct.log\nverb 3\nauth-nocache")
    begin = time.monotonic()
    subprocess.run(["sudo", "openvpn", "--config", conf], env=tool_env(), check=True)
    first_reply("10.9.0.1")
    elapsed = time.monotonic() - begin
    subprocess.run(["killall", "openvpn"])
    wait_until(lambda: subprocess.run(["ip", "link", "show", "tun0"], capture_output=True).returncode != 0, timeout=60)
    return elapsed


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    tmp = tempfile.mkdtemp(prefix="vpn-failover-")
    peer = Peer(tmp)
    private, public = wg_keypair()
    wg = WireGuardServer(peer, public).up()
    ovpn = OpenVPNServer(peer).start()
    config = f"{tmp}/client.ovpn"
    with open(config, "w") as f:
        f.write(ovpn.client_config())
    direct = direct_openvpn_start(ovpn, tmp)

    app = Appliance(build)
    c = app.client
    c.post("/api/openvpn/settings", {"enabled": True, "config_path": config, "auth_user": OVPN_USER,
                                     "password": OVPN_PASSWORD})
    wait_until(lambda: c.get("/api/openvpn/status").json()["connected"], timeout=120, what="OpenVPN once")
    c.post("/api/openvpn/stop")
    c.post("/api/wireguard/settings", {"enabled": True, "interface": "wg0", "private_key": private,
                                       "address": "10.8.0.2/24", "peer_public_key": wg.public,
                                       "peer_allowed_ips": "10.8.0.0/24", "peer_endpoint": "192.168.77.1:51820",
                                       "peer_persistent_keepalive": 25, "mtu": 1420})
    wait_until(lambda: c.get("/api/wireguard/status").json()["connected"], timeout=60, what="WireGuard")
    first_reply("10.8.0.1")
    c.post("/api/vpn/settings", {"default_vpn": "wireguard"})
    c.post("/api/vpn/start")

    wg.down()
    failover = first_reply("10.9.0.1", timeout=400)
    budget = 3 * 30 + 3 + 2 + direct
    app.stop()
    peer.close()
    subprocess.run(["killall", "openvpn"], capture_output=True)
    print(f"direct openvpn start to first reply: {direct:.2f} s")
    print(f"failover, wgsrv deleted to first reply through tun0: {failover:.2f} s")
    print(f"budget 3x30 s + 3 s + 2 s + direct start: {budget:.2f} s; ratio {failover / budget:.2f} (goal <= 1.0)")


main()
