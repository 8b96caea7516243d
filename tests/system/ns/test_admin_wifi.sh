#!/bin/sh
# This suite changes addresses, links, mounts, the clock and the zone: it runs in namespaces of its own.
exec sh "$(dirname "$0")/../admin_namespace.sh" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$1"
