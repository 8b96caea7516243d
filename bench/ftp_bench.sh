#!/usr/bin/env bash
# FTP server benchmark, side by side with vsftpd serving the same directory in one network namespace, curl
# as the client of both:
#   1. RETR of a 200 MiB file to /dev/null (throughput);
#   2. LIST of a directory of 10,000 files (time).
# One warm-up of each, then five interleaved runs; the medians and their ratios are printed. Goals: at least
# 0.9x vsftpd's throughput, at most 1.5x its LIST time.
# Usage: bench/ftp_bench.sh [path/to/sonarch]   (default: build-release/src/sonarch, a Release build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "${1:-$here/build-release/src/sonarch}")
[ -x "$binary" ] || { echo "no binary at $binary (build a Release binary first)" >&2; exit 1; }
for tool in vsftpd curl unshare; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ "${SONARCH_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --net -- env SONARCH_BENCH_INSIDE=1 bash "$0" "$binary"
fi

ip link set lo up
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
vsftpd "$tmp/vsftpd.conf" 2>"$tmp/vsftpd.log" &
pids+=($!)
wait_port 2121

# The appliance, its FTP server started through the endpoints on the same directory.
mkdir -p "$tmp/work"
(cd "$tmp/work" && SONARCH_ADMIN_PASSWORD=bench-admin-pw SONARCH_FTP_PASSWORD=bench-ftp-pw \
  exec "$binary" 2>"$tmp/sonarch.log") &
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
retr() { curl -sS -o /dev/null -w '%{speed_download}\n' "$1/big.bin"; }
list() {
  local out
  out=$(curl -sS -w '\n%{time_total}' "$1/list/")
  [ "$(printf '%s\n' "$out" | grep -c 'recording_')" = 10000 ] || { echo "LIST of $1 incomplete" >&2; exit 1; }
  printf '%s\n' "$out" | tail -n 1
}
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

retr "$ours" >/dev/null; retr "$theirs" >/dev/null
list "$ours" >/dev/null; list "$theirs" >/dev/null
: >"$tmp/ours.retr"; : >"$tmp/theirs.retr"; : >"$tmp/ours.list"; : >"$tmp/theirs.list"
for i in 1 2 3 4 5; do
  # Alternate who goes first, so neither always meets a warmer cache.
  if [ $((i % 2)) = 1 ]; then
    retr "$ours" >>"$tmp/ours.retr"; retr "$theirs" >>"$tmp/theirs.retr"
    list "$ours" >>"$tmp/ours.list"; list "$theirs" >>"$tmp/theirs.list"
  else
    retr "$theirs" >>"$tmp/theirs.retr"; retr "$ours" >>"$tmp/ours.retr"
    list "$theirs" >>"$tmp/theirs.list"; list "$ours" >>"$tmp/ours.list"
  fi
done

ours_retr=$(median <"$tmp/ours.retr"); theirs_retr=$(median <"$tmp/theirs.retr")
ours_list=$(median <"$tmp/ours.list"); theirs_list=$(median <"$tmp/theirs.list")
awk -v a="$ours_retr" -v b="$theirs_retr" -v c="$ours_list" -v d="$theirs_list" 'BEGIN {
  printf "RETR 200 MiB   sonarch %8.1f MB/s   vsftpd %8.1f MB/s   ratio %.2f (goal >= 0.90)\n", a / 1e6, b / 1e6, a / b
  printf "LIST 10,000    sonarch %8.1f ms     vsftpd %8.1f ms     ratio %.2f (goal <= 1.50)\n", c * 1e3, d * 1e3, c / d
}'
