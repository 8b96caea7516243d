# Shared by the side-by-side benchmarks (sourced, not run): like is compared with like.
#  - Both servers run on one and the same CPU (BENCH_CPU, default the last one), the clients on others
#    (BENCH_CLIENT_CPUS), so neither side gets more cores than the other.
#  - A wrk run with socket errors, non-2xx replies or no requests at all is refused, not measured.
#  - More than 64 connections (the appliance's bound per client address) are spread over client
#    addresses 127.0.0.2… in the benchmark's own network namespace, at most 32 per address.
#  - Rounds alternate between the sides; the median and the range (min–max) are reported.

BENCH_CPU=${BENCH_CPU:-$(($(nproc) - 1))}
BENCH_CLIENT_CPUS=${BENCH_CLIENT_CPUS:-0-$((BENCH_CPU > 2 ? 2 : 0))}
BENCH_ROUNDS=${BENCH_ROUNDS:-5}

# Runs a command pinned to the benchmark CPU. Not for a server started with `&`: the shell then forks
# for the function, $! is that fork, and killing it leaves the server running; start servers with
# `taskset -c "$BENCH_CPU" SERVER … &` instead.
on_server_cpu() { taskset -c "$BENCH_CPU" "$@"; }
# Runs a client on the client CPUs.
on_client_cpus() { taskset -c "$BENCH_CLIENT_CPUS" "$@"; }

# Adds the client addresses 127.0.0.2..127.0.0.(N+1) to loopback (this namespace only): a connection to
# one of them leaves from it, so the server sees that many clients.
add_client_addresses() {  # N
  local i
  for i in $(seq 2 $(($1 + 1))); do ip addr add "127.0.0.$i/32" dev lo 2>/dev/null || true; done
}

# Requests per second of `wrk -d SECONDS` at CONNECTIONS over URL (its host 127.0.0.1); above 32
# connections the load is split over client addresses, one wrk each. Extra arguments go to wrk
# (e.g. -H "Cookie: …"). Exits the benchmark when any run had errors.
wrk_rate() {  # connections seconds url [wrk args…]
  local conns=$1 secs=$2 url=$3
  shift 3
  local parts=$(((conns + 31) / 32)) i per out total=0 dir
  local -a wrks=()
  dir=$(mktemp -d)
  for i in $(seq 1 "$parts"); do
    per=$((conns / parts + (i <= conns % parts ? 1 : 0)))
    local target=$url
    [ "$parts" -gt 1 ] && target=${url/127.0.0.1/127.0.0.$((i + 1))}
    on_client_cpus wrk -t1 -c"$per" -d"${secs}s" "$@" "$target" >"$dir/$i" 2>&1 &
    wrks+=($!)
  done
  wait "${wrks[@]}"
  for i in $(seq 1 "$parts"); do
    out=$(cat "$dir/$i")
    if grep -qE 'Non-2xx|Socket errors' <<<"$out" || ! grep -q 'Requests/sec' <<<"$out"; then
      echo "refused: a run with errors is no measurement ($url, $conns connections):" >&2
      echo "$out" >&2
      rm -rf "$dir"
      exit 1
    fi
    total=$(awk -v t="$total" '/Requests\/sec/ {printf "%.2f", t + $2}' <<<"$out")
  done
  rm -rf "$dir"
  echo "$total"
}

# "median (min–max)" of numbers, with printf FORMAT for each.
stats() {  # format numbers…
  local fmt=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$fmt" '{a[NR]=$1} END {
    m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2
    printf f " (" f "–" f ")", m, a[1], a[NR]
  }'
}
median_of() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Ratios of paired rounds a[i]/b[i].
ratios() {  # "a1 a2 …" "b1 b2 …"
  local -a a=($1) b=($2)
  local i
  for i in "${!a[@]}"; do awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN {printf "%.4f\n", x / y}'; done
}

# Prints "name: median (range) goal VERDICT" for the ratios of paired rounds.
verdict() {  # name op(>= or <=) goal "ratios…"
  local name=$1 op=$2 goal=$3
  shift 3
  local m
  m=$(median_of "$@")
  local ok
  ok=$(awk -v m="$m" -v g="$goal" -v op="$op" 'BEGIN {print ((op == ">=") ? (m >= g) : (m <= g)) ? "met" : "MISSED"}')
  printf '%-44s ratio %s  goal %s %s: %s\n' "$name" "$(stats %.2f "$@")" "$op" "$goal" "$ok"
}
