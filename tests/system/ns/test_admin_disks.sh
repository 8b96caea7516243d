#!/bin/sh
# This suite changes addresses, links, mounts, the clock and the zone: it runs in namespaces of its own.
# Mount points live below /mnt and /media: both get overlays inside the namespaces, so the directories
# the suite makes there never reach this machine.
exec sh "$(dirname "$0")/../admin_namespace.sh" sh -c '
set -e
for d in mnt media; do
  [ -d /$d ] || continue
  mkdir -p /run/overlay/$d/upper /run/overlay/$d/work
  mount -t overlay overlay -o lowerdir=/$d,upperdir=/run/overlay/$d/upper,workdir=/run/overlay/$d/work /$d
done
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider "$0"
' "$1"
