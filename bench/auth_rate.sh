#!/usr/bin/env bash
# Authenticated request rate against the plain one, in one run of the real binary:
# `GET /api/status` with a session cookie and `GET /login` (an in-memory page), keep-alive, wrk -t2,
# at 32 and at 200 connections, three alternating 5 s rounds each, medians. Goal: status >= 0.5x login.
# Usage: bench/auth_rate.sh [path/to/sonarch]   (default: build/src/sonarch, a Release build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "${1:-$here/build/src/sonarch}")
[ -x "$binary" ] || { echo "no binary at $binary (build it first)" >&2; exit 1; }
for tool in wrk curl unshare; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ "${SONARCH_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --net -- env SONARCH_BENCH_INSIDE=1 bash "$0" "$binary"
fi

ip link set lo up
tmp=$(mktemp -d /tmp/sonarch-bench.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/work"
(cd "$tmp/work" && SONARCH_ADMIN_PASSWORD=bench-admin-pw exec "$binary" 2>"$tmp/sonarch.log") &
pid=$!
for _ in $(seq 1 300); do
  (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && break
  sleep 0.05
done
cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-admin-pw"}' http://127.0.0.1/api/login |
  sed -n 's/^Set-Cookie: session_token=\([^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "login failed" >&2; cat "$tmp/sonarch.log" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: session_token=$cookie" http://127.0.0.1/api/status)" = 200 ] ||
  { echo "/api/status with the session is not 200" >&2; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rate() {  # connections url [cookie] -> requests per second
  wrk -t2 -c"$1" -d5s ${3:+-H "Cookie: session_token=$3"} "$2" | awk '/Requests\/sec/ {print $2}'
}
wrk -t2 -c32 -d2s http://127.0.0.1/login >/dev/null
for c in 32 200; do
  s=(); l=()
  for _ in 1 2 3; do
    s+=("$(rate "$c" http://127.0.0.1/api/status "$cookie")")
    l+=("$(rate "$c" http://127.0.0.1/login)")
  done
  sm=$(printf '%s\n' "${s[@]}" | median); lm=$(printf '%s\n' "${l[@]}" | median)
  awk -v c="$c" -v s="$sm" -v l="$lm" 'BEGIN {
    printf "%3d connections: /api/status %9.0f req/s   /login %9.0f req/s   ratio %.2f\n", c, s, l, s/l
  }'
done
