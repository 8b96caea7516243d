#!/bin/sh
# The path-policy suite plants homes and files in /home and /tmp: private network and mount namespaces
# with overlays on both (upper layers on a tmpfs on /run), so nothing it writes reaches this machine.
SONARCH_PRIVATE_MOUNTS=1 exec unshare --net --mount --propagation private -- sh -c '
set -e
mount -t tmpfs -o mode=755 tmpfs /run
for d in tmp home; do
  mkdir -p /run/overlay/$d/upper /run/overlay/$d/work
  mount -t overlay overlay -o lowerdir=/$d,upperdir=/run/overlay/$d/upper,workdir=/run/overlay/$d/work /$d
done
ip link set lo up
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider "$0"
' "$1"
