#!/bin/sh
# Shared by the VPN suites (ns/test_vpn_*.sh run it with their test file).
# The VPN suites build interfaces, run daemons that detach and write /etc/wireguard: a network, mount
# and pid namespace of their own, with private /run, /tmp and /etc/wireguard. sh stays pid 1 and reaps
# the detached daemons; killall sees only this namespace.
exec unshare --net --mount --propagation private --pid --fork --mount-proc -- sh -c 'mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /tmp && mount -t tmpfs -o mode=0700 tmpfs /etc/wireguard && ip link set lo up && /usr/bin/python3 -m pytest -q -p no:cacheprovider "$0"' "$1"
