#!/usr/bin/env bash
# Event-log and directory-browser benchmark on the real binary (port 80, private network namespace):
#   1. GET /api/logs (no query: the 500 newest) with keep-alive over a log of 100,000 entries, against
#      nginx serving the identical reply bytes from a file, both pinned to the same CPU (bench/compare.sh;
#      wrk, 32 connections, 10 s, errors refuse the run; three rounds taking turns, median and range of
#      the round ratios). Goal: >= 0.8x. The same over a log of 1,000 entries: its rate may be at most
#      10 % higher (the cost must not grow with the log).
#   2. GET /api/browse of a folder of 10,000 files (keep-alive) against browse_floor (scandir, lstat,
#      the same JSON, the bytes checked), 21 pairs taking turns; median and range of each side and of
#      the pair ratios. Goal: at most 2x.
# Usage: [BENCH_CPU=n] bench/logs_browse_bench.sh [build dir]   (default: build, a Release build; it
# needs src/sonarch and bench/browse_floor)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(readlink -f "${1:-$here/build}")
binary=$build/src/sonarch
floor=$build/bench/browse_floor
[ -x "$binary" ] && [ -x "$floor" ] || { echo "build sonarch and browse_floor in $build first" >&2; exit 1; }
for tool in nginx wrk curl unshare python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ "${SONARCH_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --net -- env SONARCH_BENCH_INSIDE=1 bash "$0" "$build"
fi

ip link set lo up
. "$here/bench/compare.sh"
tmp=$(mktemp -d /tmp/sonarch-bench.XXXXXX)
pids=()
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

. "$here/bench/nginx_side.sh"

write_log() {  # file count
  python3 - "$1" "$2" <<'PY'
import datetime, json, sys
path, count = sys.argv[1], int(sys.argv[2])
t0 = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
with open(path, "w", encoding="utf-8") as f:
    for i in range(1, count + 1):
        ts = (t0 + datetime.timedelta(seconds=i * 60)).isoformat().replace("+00:00", "Z")
        msg = (f"Запись: ЗАВЕРШЕНА | Канал: channel{i % 4 + 1} | Файл: channel{i % 4 + 1}_2026-01-01_{i:06d}.wav"
               f" | Длительность: 1ч 0м | Размер: 57 MB")
        f.write(json.dumps({"id": i, "timestamp": ts, "level": "INFO", "category": "RECORDING", "message": msg},
                           ensure_ascii=False) + "\n")
PY
}

start_app() {  # workdir
  (cd "$1" && SONARCH_ADMIN_PASSWORD=bench-admin-pw exec taskset -c "$BENCH_CPU" "$binary" 2>"$1/sonarch.log") &
  app=$!
  wait_port 80
  cookie=$(login_token bench-admin-pw)
  [ -n "$cookie" ] || { echo "login failed" >&2; cat "$1/sonarch.log" >&2; exit 1; }
}

stop_app() {
  kill "$app"
  wait "$app" 2>/dev/null || true
  app=
}

write_nginx_conf "$tmp/nginx" "    location = /api/logs { default_type application/json; alias $tmp/nginx/html/logs.json; }"

# Requests per second of a 10 s run; a run with failed or non-2xx replies is no measurement.
rate() { wrk_rate 32 10 "$1" -H "Cookie: session_token=$cookie"; }

# Three rounds, the two logs taking turns, so a change in the machine's load strikes both alike;
# the medians are reported.
for count in 100000 1000; do
  mkdir -p "$tmp/work$count"
  write_log "$tmp/work$count/logs.json" "$count"
done
big=(); small=(); theirs=()
for round in 1 2 3; do
  for count in 100000 1000; do
    start_app "$tmp/work$count"
    if [ "$round" = 1 ] && [ "$count" = 100000 ]; then
      curl -s -H "Cookie: session_token=$cookie" http://127.0.0.1/api/logs >"$tmp/nginx/html/logs.json"
      [ "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$tmp/nginx/html/logs.json")" = 500 ] ||
        { echo "the reply does not hold 500 entries" >&2; exit 1; }
      taskset -c "$BENCH_CPU" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &  # $! is nginx itself
      pids+=($!)
      wait_port 8080
      cmp <(curl -s -H "Cookie: session_token=$cookie" http://127.0.0.1/api/logs) \
          <(curl -s http://127.0.0.1:8080/api/logs) || { echo "replies differ" >&2; exit 1; }
      size=$(stat -c %s "$tmp/nginx/html/logs.json")
    fi
    wrk_rate 32 2 http://127.0.0.1/api/logs -H "Cookie: session_token=$cookie" >/dev/null
    if [ "$count" = 100000 ]; then
      big+=("$(rate http://127.0.0.1/api/logs)")
      theirs+=("$(rate http://127.0.0.1:8080/api/logs)")
    else
      small+=("$(rate http://127.0.0.1/api/logs)")
    fi
    [ "$round" = 3 ] && [ "$count" = 1000 ] || stop_app
  done
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== /api/logs, no query (500 entries, $size bytes), keep-alive, requests/s, 32 connections, median (range) of 3"
echo "   sonarch, log of 100,000 $(stats %.0f "${big[@]}")   nginx, same bytes $(stats %.0f "${theirs[@]}")"
verdict "   /api/logs sonarch / nginx" ">=" 0.8 $(ratios "${big[*]}" "${theirs[*]}")
echo "   sonarch, log of 1,000 $(stats %.0f "${small[@]}")"
verdict "   log of 1,000 / log of 100,000" "<=" 1.1 $(ratios "${small[*]}" "${big[*]}")

echo "== /api/browse of a folder of 10,000 files, ms, median (range) of 21, taking turns with the floor"
dir=$tmp/browse/folder
mkdir -p "$dir"
python3 - "$dir" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(10000):
    with open(os.path.join(d, f"Rec_{i:05d}_{'ab'[i % 2]}.wav"), "wb") as f:
        f.write(b"x" * (i % 97))
PY
"$floor" "$dir" 3 "$tmp/floor.json" >/dev/null
# The floor's passes and the requests take turns, so a change in the machine's load strikes both alike.
browse=$(on_client_cpus python3 - "$cookie" "$dir" "$tmp/ours.json" "$floor" "$BENCH_CPU" <<'PY'
import http.client, statistics, subprocess, sys, time, urllib.parse
cookie, d, out, floor, cpu = sys.argv[1:6]
conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=120)
path = "/api/browse?path=" + urllib.parse.quote(d, safe="")
ours, theirs = [], []
for i in range(24):
    t0 = time.perf_counter()
    conn.request("GET", path, headers={"Cookie": "session_token=" + cookie})
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit(f"status {r.status}")
    elapsed = (time.perf_counter() - t0) * 1000
    pass_ms = float(subprocess.run(["taskset", "-c", cpu, floor, d, "3"], capture_output=True, text=True, check=True).stdout.split()[0])
    if i >= 3:
        ours.append(elapsed)
        theirs.append(pass_ms)
open(out, "wb").write(body)
print(" ".join(f"{v:.3f}" for v in ours), "|", " ".join(f"{v:.3f}" for v in theirs))
PY
)
cmp "$tmp/ours.json" "$tmp/floor.json" || { echo "browse reply differs from the floor's bytes" >&2; exit 1; }
read -ra ours_ms <<<"${browse%|*}"
read -ra floor_ms <<<"${browse#*|}"
echo "   sonarch (HTTP, keep-alive) $(stats %.2f "${ours_ms[@]}") ms   floor (no HTTP) $(stats %.2f "${floor_ms[@]}") ms"
verdict "   /api/browse sonarch / floor" "<=" 2 $(ratios "${ours_ms[*]}" "${floor_ms[*]}")
