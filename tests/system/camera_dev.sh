#!/bin/sh
# Runs its arguments with camera nodes in a private /dev: inside new network and mount namespaces it
# builds a tmpfs holding the usual nodes plus video0 and video1 (char 81:0 and 81:1), moves it onto
# /dev, brings loopback up and execs the arguments. The nodes exist for stat(); opening one fails with
# ENXIO like an unplugged camera (the ffmpeg and v4l2-ctl doubles stand in for the listed ones). The
# machine's /dev is untouched: every mount lives in the private mount namespace.
#   usage: camera_dev.sh COMMAND [ARG...]      (as root)
set -e
if [ "$1" != "--inside" ]; then
  exec unshare --net --mount --propagation private -- sh "$0" --inside "$@"
fi
shift
dev=$(mktemp -d /tmp/camera-dev.XXXXXX)
# A failed step leaves no directory behind on the machine's /tmp.
trap 'umount -R "$dev" 2>/dev/null; rmdir "$dev" 2>/dev/null' EXIT
mount -t tmpfs -o mode=0755,nosuid,size=1m tmpfs "$dev"
for node in null zero full random urandom tty ptmx; do
  cp -a "/dev/$node" "$dev/$node"
done
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
mkdir -m 0755 "$dev/pts" "$dev/shm"
# A private devpts instance keeps ptmx usable; without one pts stays empty.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dev/pts" 2>/dev/null || true
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dev/shm"
mknod -m 660 "$dev/video0" c 81 0
mknod -m 660 "$dev/video1" c 81 1
mount --move "$dev" /dev
rmdir "$dev"
trap - EXIT
ip link set lo up
exec "$@"
