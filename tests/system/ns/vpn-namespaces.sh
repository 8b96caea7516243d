#!/bin/sh
# Shared by the VPN suites (ns/test_vpn_*.sh run it with their test file) and the browser's VPN cards
# (`--exec COMMAND...` runs a command there instead of pytest).
# The VPN suites build interfaces, run daemons that detach and write /etc/wireguard: a network, mount
# and pid namespace of their own, with private /run and /etc/wireguard and an overlay on /tmp (its
# upper layer under the private /run), so a checkout or a build under /tmp stays in view. sh stays
# pid 1 and reaps the detached daemons; killall sees only this namespace.
exec unshare --net --mount --propagation private --pid --fork --mount-proc -- sh -c '
set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/overlay/tmp/upper /run/overlay/tmp/work
mount -t overlay overlay -o lowerdir=/tmp,upperdir=/run/overlay/tmp/upper,workdir=/run/overlay/tmp/work /tmp
# Files of earlier runs on the machine stay below, out of this view (a whiteout in the upper layer).
rm -f /tmp/openvpn_temp_*.conf /tmp/openvpn.log
mount -t tmpfs -o mode=0700 tmpfs /etc/wireguard
ip link set lo up
if [ "$1" = --exec ]; then shift; exec "$@"; fi
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider "$1"' sh "$@"
