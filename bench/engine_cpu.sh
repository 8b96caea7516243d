#!/usr/bin/env bash
# The appliance's own processor use while four channels record with auto-restart: every file change
# runs the stop sequence and the device test of the next start. Real binary, real arecord on a paced
# PulseAudio sine source, in a private network namespace. Reports the process's own user+system time
# (its capture programs not included) as a share of one core. Goal at 60 s files: <= 0.10 %.
# Usage: bench/engine_cpu.sh [path/to/sonarch] [minutes (default 5)] [file seconds (default 60)]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "${1:-$here/build/src/sonarch}")
minutes=${2:-5}
seconds=${3:-60}
[ -x "$binary" ] || { echo "no binary at $binary (build it first)" >&2; exit 1; }
for tool in curl unshare pulseaudio pactl arecord; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ "${SONARCH_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --net -- env SONARCH_BENCH_INSIDE=1 bash "$0" "$binary" "$minutes" "$seconds"
fi

ip link set lo up
tmp=$(mktemp -d /tmp/sonarch-bench.XXXXXX)
export XDG_RUNTIME_DIR=$tmp/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR" "$tmp/work"
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -f "$XDG_RUNTIME_DIR/pulse/pid" ] && kill "$(cat "$XDG_RUNTIME_DIR/pulse/pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

pulseaudio --daemonize=yes --exit-idle-time=-1 -n --load="module-null-sink sink_name=nullsink" \
  --load=module-native-protocol-unix 2>/dev/null
pactl load-module module-sine-source source_name=sine rate=8000 >/dev/null
pactl set-default-source sine

(cd "$tmp/work" && SONARCH_ADMIN_PASSWORD=bench-admin-pw exec "$binary" 2>"$tmp/sonarch.log") &
pid=$!
for _ in $(seq 1 300); do
  (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && break
  sleep 0.1
done
jar=$tmp/cookies
curl -s -c "$jar" -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-admin-pw"}' http://127.0.0.1/api/login
for n in 1 2 3 4; do
  curl -s -b "$jar" -o /dev/null -H 'Content-Type: application/json' -d "{\"channel_id\":\"bench$n\",\"name\":\"bench$n\",
    \"device\":\"default\",\"duration\":$seconds,\"sample_rate\":8000,\"channels\":1,\"format\":\"economy\",
    \"auto_restart\":true}" http://127.0.0.1/api/channels
  [ "$(curl -s -b "$jar" -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1/api/start?channel=bench$n")" = 200 ] ||
    { echo "start of bench$n failed" >&2; cat "$tmp/sonarch.log" >&2; exit 1; }
done

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
sleep 20  # past the starts
t0=$(ticks); s0=$(date +%s.%N)
sleep $((minutes * 60))
t1=$(ticks); s1=$(date +%s.%N)
files=$(find "$tmp/work/recordings" -name '*.wav' | wc -l)
awk -v t="$((t1 - t0))" -v hz="$hz" -v a="$s0" -v b="$s1" -v f="$files" -v s="$seconds" 'BEGIN {
  wall = b - a; cpu = t / hz
  printf "four channels, %d s files, %.0f s measured, %d files so far: %.2f s CPU = %.3f %% of one core\n",
         s, wall, f, cpu, 100 * cpu / wall
}'
