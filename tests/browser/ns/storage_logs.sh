#!/bin/sh
# The picker suite browses "/etc/openvpn", which the openvpn package fills on this machine: inside a
# private mount namespace an empty tmpfs covers it (the machine's directory is untouched). Arguments:
# node, the test file.
set -e
if [ ! -d /etc/openvpn ] || [ -L /etc/openvpn ]; then
  echo "/etc/openvpn must be a real directory to cover it" >&2
  exit 1
fi
exec unshare --net --mount --propagation private -- sh -c \
  'ip link set lo up && mount -t tmpfs none /etc/openvpn && exec "$0" --test "$1"' "$1" "$2"
