#!/usr/bin/env bash
# Authenticated request rate against the plain one, in one run of the real binary pinned to one CPU:
# `GET /api/status` with a session cookie and `GET /login` (an in-memory page), keep-alive, at 32 and
# at 200 connections (the 200 spread over client addresses, at most 32 each, so the per-address bound
# does not turn the run into a reconnect storm), BENCH_ROUNDS alternating 5 s rounds each; the ratio of
# each round pair, median and range. Any socket error or non-2xx reply refuses the run.
# Goal: status >= 0.9x login.
# Usage: [BENCH_CPU=n] [BENCH_ROUNDS=n] bench/auth_rate.sh [path/to/sonarch]   (default:
# build/src/sonarch, a Release build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "${1:-$here/build/src/sonarch}")
[ -x "$binary" ] || { echo "no binary at $binary (build it first)" >&2; exit 1; }
for tool in wrk curl unshare taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ "${SONARCH_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --net -- env SONARCH_BENCH_INSIDE=1 bash "$0" "$binary"
fi

ip link set lo up
. "$here/bench/compare.sh"
add_client_addresses 8
tmp=$(mktemp -d /tmp/sonarch-bench.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/work"
(cd "$tmp/work" && SONARCH_ADMIN_PASSWORD=bench-admin-pw exec taskset -c "$BENCH_CPU" "$binary" 2>"$tmp/sonarch.log") &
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

wrk_rate 32 2 http://127.0.0.1/login >/dev/null
for c in 32 200; do
  s=(); l=()
  for _ in $(seq 1 "$BENCH_ROUNDS"); do
    s+=("$(wrk_rate "$c" 5 http://127.0.0.1/api/status -H "Cookie: session_token=$cookie")")
    l+=("$(wrk_rate "$c" 5 http://127.0.0.1/login)")
  done
  echo "== $c connections, requests/s, median (range) of $BENCH_ROUNDS rounds"
  echo "   /api/status $(stats %.0f "${s[@]}")   /login $(stats %.0f "${l[@]}")"
  verdict "   authenticated / plain at $c" ">=" 0.9 $(ratios "${s[*]}" "${l[*]}")
done
