#!/usr/bin/env bash
# FTP server benchmark, side by side with vsftpd serving the same directory in one network namespace, curl
# as the client of both:
#   1. RETR of a 200 MiB file to /dev/null (throughput);
#   2. LIST of a directory of 10,000 files (time).
# Both servers pinned to the same CPU, curl on others (bench/compare.sh); the bytes of the file and the
# names of the listing checked. One warm-up of each, then BENCH_ROUNDS interleaved runs; the ratio of each
# round pair, median and range. Goals: RETR at least 1.0x vsftpd's throughput, LIST at most 1.0x its time.
# Usage: [BENCH_CPU=n] [BENCH_ROUNDS=n] bench/ftp_bench.sh [path/to/sonarch]   (default:
# build-release/src/sonarch, a Release build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "${1:-$here/build-release/src/sonarch}")
[ -x "$binary" ] || { echo "no binary at $binary (build a Release binary first)" >&2; exit 1; }
for tool in vsftpd curl unshare taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ "${SONARCH_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --net -- env SONARCH_BENCH_INSIDE=1 bash "$0" "$binary"
fi

ip link set lo up
. "$here/bench/compare.sh"
tmp=$(mktemp -d /tmp/sonarch-ftp-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  exit 1
}

# The served directory (vsftpd wants it and its empty chroot directory owned by root, mode 755).
share=$tmp/share
empty=$tmp/empty
mkdir -p "$share/list" "$empty"
chmod 755 "$tmp" "$share" "$share/list" "$empty"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$share/big.bin"
(cd "$share/list" && seq -f "recording_%05g.wav" 1 10000 | xargs touch)

# vsftpd: anonymous, read-only, in the foreground.
cat >"$tmp/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=2121
anonymous_enable=YES
anon_root=$share
no_anon_password=YES
secure_chroot_dir=$empty
CONF
taskset -c "$BENCH_CPU" vsftpd "$tmp/vsftpd.conf" 2>"$tmp/vsftpd.log" &
pids+=($!)
wait_port 2121

# The appliance, its FTP server started through the endpoints on the same directory.
mkdir -p "$tmp/work"
(cd "$tmp/work" && SONARCH_ADMIN_PASSWORD=bench-admin-pw SONARCH_FTP_PASSWORD=bench-ftp-pw \
  exec taskset -c "$BENCH_CPU" "$binary" 2>"$tmp/sonarch.log") &
pids+=($!)
wait_port 80
jar=$tmp/cookies
curl -sf -c "$jar" -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-admin-pw"}' http://127.0.0.1/api/login
curl -sf -b "$jar" -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"root_dir\":\"$share\",\"port\":2122}" http://127.0.0.1/api/ftp/settings
curl -sf -b "$jar" -o /dev/null -X POST http://127.0.0.1/api/ftp/start
wait_port 2122

ours=ftp://ftpuser:bench-ftp-pw@127.0.0.1:2122
theirs=ftp://127.0.0.1:2121

# One measurement: "bytes_per_second" for RETR, "seconds" for LIST.
retr() { on_client_cpus curl -sS -o /dev/null -w '%{speed_download}\n' "$1/big.bin"; }
list() {
  local out
  out=$(on_client_cpus curl -sS -w '\n%{time_total}' "$1/list/")
  [ "$(printf '%s\n' "$out" | grep -c 'recording_')" = 10000 ] || { echo "LIST of $1 incomplete" >&2; exit 1; }
  printf '%s\n' "$out" | tail -n 1
}
cmp <(curl -sS "$ours/big.bin") <(curl -sS "$theirs/big.bin") || { echo "RETR bytes differ" >&2; exit 1; }
names() { curl -sS "$1/list/" | awk '{print $NF}' | sort; }
cmp <(names "$ours") <(names "$theirs") || { echo "LIST names differ" >&2; exit 1; }

retr "$ours" >/dev/null; retr "$theirs" >/dev/null
list "$ours" >/dev/null; list "$theirs" >/dev/null
: >"$tmp/ours.retr"; : >"$tmp/theirs.retr"; : >"$tmp/ours.list"; : >"$tmp/theirs.list"
for i in $(seq 1 "$BENCH_ROUNDS"); do
  # Alternate who goes first, so neither always meets a warmer cache.
  if [ $((i % 2)) = 1 ]; then
    retr "$ours" >>"$tmp/ours.retr"; retr "$theirs" >>"$tmp/theirs.retr"
    list "$ours" >>"$tmp/ours.list"; list "$theirs" >>"$tmp/theirs.list"
  else
    retr "$theirs" >>"$tmp/theirs.retr"; retr "$ours" >>"$tmp/ours.retr"
    list "$theirs" >>"$tmp/theirs.list"; list "$ours" >>"$tmp/ours.list"
  fi
done

echo "== FTP, curl as the client, median (range) of $BENCH_ROUNDS rounds"
echo "   RETR 200 MiB MB/s: sonarch $(stats %.1f $(awk '{print $1 / 1e6}' "$tmp/ours.retr"))   vsftpd $(stats %.1f $(awk '{print $1 / 1e6}' "$tmp/theirs.retr"))"
echo "   LIST 10,000 ms:    sonarch $(stats %.1f $(awk '{print $1 * 1e3}' "$tmp/ours.list"))   vsftpd $(stats %.1f $(awk '{print $1 * 1e3}' "$tmp/theirs.list"))"
verdict "   RETR sonarch / vsftpd" ">=" 1.0 $(ratios "$(cat "$tmp/ours.retr")" "$(cat "$tmp/theirs.retr")")
verdict "   LIST time sonarch / vsftpd" "<=" 1.0 $(ratios "$(cat "$tmp/ours.list")" "$(cat "$tmp/theirs.list")")
