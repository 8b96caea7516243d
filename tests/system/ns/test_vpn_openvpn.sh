#!/bin/sh
# Namespaces of the VPN suites (see vpn-namespaces.sh).
exec sh "$(dirname "$0")/vpn-namespaces.sh" "$1"
