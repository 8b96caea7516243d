#!/usr/bin/env bash
# Web server benchmark, side by side with nginx, both pinned to the same single CPU (bench/compare.sh):
#   1. "/recordings/" download throughput of a 200 MiB file (curl; the bytes checked once against the
#      file), BENCH_ROUNDS alternating rounds; goal >= 1.0x nginx;
#   2. request rate of "/login" (an in-memory page, the same bytes checked) with keep-alive (wrk,
#      32 connections, 5 s, errors refuse the run), alternating rounds; goal >= 1.0x nginx.
# Ratios of each round pair, median and range. Runs the real binary on port 80 inside a private network
# namespace; nginx (one worker) serves the same bytes on 8080.
# Usage: [BENCH_CPU=n] [BENCH_ROUNDS=n] bench/server_bench.sh [path/to/sonarch]   (default:
# build/src/sonarch, a Release build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "${1:-$here/build/src/sonarch}")
[ -x "$binary" ] || { echo "no binary at $binary (build it first)" >&2; exit 1; }
for tool in nginx wrk curl unshare taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ "${SONARCH_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --net -- env SONARCH_BENCH_INSIDE=1 bash "$0" "$binary"
fi

ip link set lo up
. "$here/bench/compare.sh"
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
(cd "$tmp/work" && SONARCH_ADMIN_PASSWORD=bench-admin-pw exec taskset -c "$BENCH_CPU" "$binary" 2>"$tmp/sonarch.log") &
pids+=($!)
wait_port 80
cookie=$(login_token bench-admin-pw)
[ -n "$cookie" ] || { echo "login failed" >&2; cat "$tmp/sonarch.log" >&2; exit 1; }

# nginx with the same file and the same login page bytes.
write_nginx_conf "$tmp/nginx" "    location /recordings/ { root $tmp/work; }
    location = /login { default_type \"text/html; charset=utf-8\"; alias $tmp/nginx/html/login.html; }"
curl -s http://127.0.0.1/login >"$tmp/nginx/html/login.html"
taskset -c "$BENCH_CPU" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &  # $! is nginx itself
pids+=($!)
wait_port 8080

download() {  # url [cookie] -> bytes per second of one whole download (fails on anything but 200)
  local out
  out=$(on_client_cpus curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' \
    ${2:+-H "Cookie: session_token=$2"} "$1")
  set -- $out
  [ "$1" = 200 ] && [ "$2" = $((200 * 1024 * 1024)) ] || { echo "download failed: $out" >&2; exit 1; }
  echo "$3"
}

file=$tmp/work/recordings/bench/file.bin
cmp <(curl -s -H "Cookie: session_token=$cookie" http://127.0.0.1/recordings/bench/file.bin) "$file" ||
  { echo "sonarch sent other bytes" >&2; exit 1; }
cmp <(curl -s http://127.0.0.1:8080/recordings/bench/file.bin) "$file" || { echo "nginx sent other bytes" >&2; exit 1; }
ours=(); theirs=()
for _ in $(seq 1 "$BENCH_ROUNDS"); do
  ours+=("$(download "http://127.0.0.1/recordings/bench/file.bin" "$cookie")")
  theirs+=("$(download "http://127.0.0.1:8080/recordings/bench/file.bin")")
done
mib() { for v in "$@"; do awk -v v="$v" 'BEGIN {printf "%.1f\n", v / 1048576}'; done; }
echo "== /recordings/ download of a 200 MiB file, MiB/s, median (range) of $BENCH_ROUNDS rounds"
echo "   sonarch $(stats %.1f $(mib "${ours[@]}"))   nginx $(stats %.1f $(mib "${theirs[@]}"))"
verdict "   download sonarch / nginx" ">=" 1.0 $(ratios "${ours[*]}" "${theirs[*]}")

for url in http://127.0.0.1/login http://127.0.0.1:8080/login; do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 200 ] || { echo "$url is not 200" >&2; exit 1; }
done
cmp <(curl -s http://127.0.0.1/login) <(curl -s http://127.0.0.1:8080/login) || { echo "pages differ" >&2; exit 1; }
wrk_rate 32 2 http://127.0.0.1/login >/dev/null
o=(); t=()
for _ in $(seq 1 "$BENCH_ROUNDS"); do
  o+=("$(wrk_rate 32 5 http://127.0.0.1/login)")
  t+=("$(wrk_rate 32 5 http://127.0.0.1:8080/login)")
done
echo "== /login (static page) with keep-alive, requests/s, 32 connections, median (range) of $BENCH_ROUNDS rounds"
echo "   sonarch $(stats %.0f "${o[@]}")   nginx $(stats %.0f "${t[@]}")"
verdict "   static page sonarch / nginx" ">=" 1.0 $(ratios "${o[*]}" "${t[*]}")
