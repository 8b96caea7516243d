#!/bin/sh
# The store-reserve suite mounts a 20 MB tmpfs as the FTP root: private network and mount namespaces, so the
# mount is seen by nothing outside the suite.
SONARCH_PRIVATE_MOUNTS=1 exec unshare --net --mount --propagation private -- sh -c \
  'ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider "$0"' "$1"
