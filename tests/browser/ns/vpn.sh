#!/bin/sh
# The VPN cards build a real WireGuard tunnel: network, mount and pid namespaces of their own with
# private /run and /etc/wireguard and an overlay on /tmp (as the VPN system suites, so a checkout
# under /tmp stays in view), and the doubles first on PATH so the appliance's
# `ip link add … type wireguard` runs wireguard-go.
PATH="$(cd "$(dirname "$0")/../../fakes" && pwd):$PATH"
export PATH
exec unshare --net --mount --propagation private --pid --fork --mount-proc -- sh -c '
set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/overlay/tmp/upper /run/overlay/tmp/work
mount -t overlay overlay -o lowerdir=/tmp,upperdir=/run/overlay/tmp/upper,workdir=/run/overlay/tmp/work /tmp
# Files of earlier runs on the machine stay below, out of this view (a whiteout in the upper layer).
rm -f /tmp/openvpn_temp_*.conf /tmp/openvpn.log
mount -t tmpfs -o mode=0700 tmpfs /etc/wireguard
ip link set lo up
exec "$0" --test "$1"' "$1" "$2"
