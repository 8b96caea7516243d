#!/bin/sh
# The VPN cards build a real WireGuard tunnel: the VPN system suites' namespaces (network, mount and pid,
# private /run and /etc/wireguard, an overlay on /tmp), and the doubles first on PATH so the appliance's
# `ip link add … type wireguard` runs wireguard-go.
PATH="$(cd "$(dirname "$0")/../../fakes" && pwd):$PATH"
export PATH
exec sh "$(dirname "$0")/../../system/ns/vpn-namespaces.sh" --exec "$1" --test "$2"
