#!/usr/bin/python3
"""WireGuard start: from POST /api/wireguard/start to the first ping reply through the tunnel, against
the same commands run from a shell through the same ip double, to the first reply as well. Median of
10 interleaved runs of each; goal: the appliance at most 1.5x the shell.

Run: /usr/bin/python3 bench/wireguard_start.py build-test   (it enters network, mount and pid
namespaces of its own; nothing leaves them).
"""

import statistics
import subprocess
import sys
import tempfile
import time

from vpnbench import Appliance, first_reply, tool_env
from harness import wait_until
from vpnpeer import Peer, WireGuardServer, reexec_in_namespaces, wg_keypair

reexec_in_namespaces(__file__, sys.argv[1:])

RUNS = 10


def shell_start(conf):
    env = tool_env()
    begin = time.monotonic()
    for cmd in (["ip", "link", "add", "wg0", "type", "wireguard"], ["ip", "link", "set", "wg0", "up"],
                ["wg", "setconf", "wg0", conf], ["ip", "addr", "add", "10.8.0.2/24", "dev", "wg0"],
                ["ip", "route", "add", "10.8.0.0/24", "dev", "wg0"],
                ["ip", "link", "set", "mtu", "1420", "dev", "wg0"], ["wg", "show", "wg0"]):
        subprocess.run(cmd, env=env, check=cmd[1] != "route", capture_output=True)
    first_reply("10.8.0.1")
    elapsed = time.monotonic() - begin
    subprocess.run(["ip", "link", "delete", "wg0"], check=True)
    return elapsed


def appliance_start(c):
    begin = time.monotonic()
    r = c.post("/api/wireguard/start")
    assert r.status == 200 and r.json()["connected"], r.text
    first_reply("10.8.0.1")
    elapsed = time.monotonic() - begin
    c.post("/api/wireguard/stop")
    return elapsed


def gone():
    return subprocess.run(["ip", "link", "show", "wg0"], capture_output=True).returncode != 0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    tmp = tempfile.mkdtemp(prefix="wg-start-")
    peer = Peer(tmp)
    private, public = wg_keypair()
    WireGuardServer(peer, public).up()
    conf = f"{tmp}/wg0.conf"
    with open(conf, "w") as f:
        f.write(f"[Interface]\nPrivateKey = {private}\n\n[Peer]\nPublicKey = "
                f"{peer.servers[0].public}\nAllowedIPs = 10.8.0.0/24\nEndpoint = 192.168.77.1:51820\n"
                "PersistentKeepalive = 25\n")

    app = Appliance(build)
    c = app.client
    c.post("/api/wireguard/settings", {"enabled": False, "interface": "wg0", "private_key": private,
                                       "address": "10.8.0.2/24", "peer_public_key": peer.servers[0].public,
                                       "peer_allowed_ips": "10.8.0.0/24", "peer_endpoint": "192.168.77.1:51820",
                                       "peer_persistent_keepalive": 25, "mtu": 1420})
    c.post("/api/wireguard/settings", {"enabled": True})  # kept values; the switch-on starts it once
    wait_until(lambda: c.get("/api/wireguard/status").json()["connected"], timeout=60, what="the first start")
    c.post("/api/wireguard/stop")
    wait_until(gone, timeout=60, what="wg0 gone")

    ours, shell = [], []
    for _ in range(RUNS):
        ours.append(appliance_start(c))
        wait_until(gone, timeout=60, what="wg0 gone")
        shell.append(shell_start(conf))
        wait_until(gone, timeout=60, what="wg0 gone")
    app.stop()
    peer.close()
    a, s = statistics.median(ours), statistics.median(shell)
    print(f"appliance: median {a * 1000:.0f} ms of {[round(x * 1000) for x in ours]}")
    print(f"shell:     median {s * 1000:.0f} ms of {[round(x * 1000) for x in shell]}")
    print(f"ratio {a / s:.2f} (goal <= 1.5)")


main()
