#!/usr/bin/env bash
# Web server benchmark, side by side with nginx on the same machine:
#   1. "/recordings/" download throughput of a 200 MiB file (curl, five runs each, best and median);
#   2. request rate of "/login" (an in-memory page) with keep-alive (wrk, 32 connections, 10 s).
# Runs the real binary on port 80 inside a private network namespace; nginx serves the same bytes on 8080.
# Usage: [NGINX_WORKERS=n] bench/server_bench.sh [path/to/sonarch]   (default: build/src/sonarch; nginx
# runs one worker unless NGINX_WORKERS says otherwise: the appliance has one core)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "${1:-$here/build/src/sonarch}")
[ -x "$binary" ] || { echo "no binary at $binary (build it first)" >&2; exit 1; }
for tool in nginx wrk curl unshare; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ "${SONARCH_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --net -- env SONARCH_BENCH_INSIDE=1 bash "$0" "$binary"
fi

ip link set lo up
tmp=$(mktemp -d /tmp/sonarch-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

. "$here/bench/nginx_side.sh"

# The appliance.
mkdir -p "$tmp/work/recordings/bench"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$tmp/work/recordings/bench/file.bin"
(cd "$tmp/work" && SONARCH_ADMIN_PASSWORD=bench-admin-pw exec "$binary" 2>"$tmp/sonarch.log") &
pids+=($!)
wait_port 80
cookie=$(login_token bench-admin-pw)
[ -n "$cookie" ] || { echo "login failed" >&2; cat "$tmp/sonarch.log" >&2; exit 1; }

# nginx with the same file and the same login page bytes.
write_nginx_conf "$tmp/nginx" "    location /recordings/ { root $tmp/work; }
    location = /login { default_type \"text/html; charset=utf-8\"; alias $tmp/nginx/html/login.html; }"
curl -s http://127.0.0.1/login >"$tmp/nginx/html/login.html"
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
wait_port 8080

download() {  # url [cookie] -> bytes per second of one whole download (fails on anything but 200)
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' \
    ${2:+-H "Cookie: session_token=$2"} "$1")
  set -- $out
  [ "$1" = 200 ] && [ "$2" = $((200 * 1024 * 1024)) ] || { echo "download failed: $out" >&2; exit 1; }
  echo "$3"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
best() { sort -n | tail -1; }

echo "== /recordings/ download of a 200 MiB file (MiB/s; 5 runs each)"
download "http://127.0.0.1/recordings/bench/file.bin" "$cookie" >/dev/null  # warm the page cache
ours=(); theirs=()
for _ in 1 2 3 4 5; do
  ours+=("$(download "http://127.0.0.1/recordings/bench/file.bin" "$cookie")")
  theirs+=("$(download "http://127.0.0.1:8080/recordings/bench/file.bin")")
done
o_med=$(printf '%s\n' "${ours[@]}" | median); t_med=$(printf '%s\n' "${theirs[@]}" | median)
o_best=$(printf '%s\n' "${ours[@]}" | best); t_best=$(printf '%s\n' "${theirs[@]}" | best)
awk -v o="$o_med" -v t="$t_med" -v ob="$o_best" -v tb="$t_best" 'BEGIN {
  m = 1048576
  printf "sonarch  median %8.1f  best %8.1f\n", o/m, ob/m
  printf "nginx    median %8.1f  best %8.1f\n", t/m, tb/m
  printf "ratio (median) %.2f\n", o/t
}'

echo "== /login with keep-alive (requests/s; wrk -t2 -c32 -d10s)"
rate() { wrk -t2 -c32 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }
for url in http://127.0.0.1/login http://127.0.0.1:8080/login; do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 200 ] || { echo "$url is not 200" >&2; exit 1; }
done
cmp <(curl -s http://127.0.0.1/login) <(curl -s http://127.0.0.1:8080/login) || { echo "pages differ" >&2; exit 1; }
wrk -t2 -c32 -d2s http://127.0.0.1/login >/dev/null
o_rate=$(rate http://127.0.0.1/login)
t_rate=$(rate http://127.0.0.1:8080/login)
awk -v o="$o_rate" -v t="$t_rate" 'BEGIN {
  printf "sonarch  %10.0f\nnginx    %10.0f\nratio %.2f\n", o, t, o/t
}'
