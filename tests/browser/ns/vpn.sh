#!/bin/sh
# The VPN cards build a real WireGuard tunnel: network, mount and pid namespaces of their own with
# private /run, /tmp and /etc/wireguard (as the VPN system suites), and the doubles first on PATH so
# the appliance's `ip link add … type wireguard` runs wireguard-go.
PATH="$(cd "$(dirname "$0")/../../fakes" && pwd):$PATH"
export PATH
exec unshare --net --mount --propagation private --pid --fork --mount-proc -- sh -c 'mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /tmp && mount -t tmpfs -o mode=0700 tmpfs /etc/wireguard && ip link set lo up && "$0" --test "$1"' "$1" "$2"
