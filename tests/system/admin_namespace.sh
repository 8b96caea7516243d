#!/bin/sh
# Runs a command in the namespaces the administration suites need, so the appliance's network, clock and
# disk tools change nothing of this machine: private network, mount and pid namespaces, no CAP_SYS_TIME
# (a real "date -s" fails), a tmpfs on /run, sysfs of the new network namespace on /sys, overlays on
# /etc, /var/lib and /tmp (upper layers under /run, so /etc/localtime and /etc/resolv.conf can be
# replaced without reaching this machine's files), loopback up.
# Usage: admin_namespace.sh COMMAND ARGS...
exec unshare --net --mount --pid --fork --mount-proc --propagation private -- \
  setpriv --bounding-set=-sys_time --inh-caps=-sys_time -- sh -c '
set -e
mount -t tmpfs -o mode=755 tmpfs /run
mount -t sysfs sysfs /sys
for d in etc var/lib tmp; do
  n=$(printf %s "$d" | tr / _)
  mkdir -p /run/overlay/$n/upper /run/overlay/$n/work
  mount -t overlay overlay -o lowerdir=/$d,upperdir=/run/overlay/$n/upper,workdir=/run/overlay/$n/work /$d
done
mkdir -p /run/sonarch-test-images
ip link set lo up
exec "$@"
' admin-namespace "$@"
