#!/usr/bin/env bash
# Message-path benchmark: the client and the floor program side by side against the same
# push server on loopback. Logs go to /dev/null. Prints wall time, CPU time, their ratios
# (client / floor) and peak RSS per workload, then the client's idle RSS.
#
#   bench/run.sh [BUILD_DIR]      (default: build; needs printer-client built there)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
client=$build/printer-client
server=$build/bench/bench-pushserver
floor=$build/bench/bench-floor
[[ -x $client ]] || { echo "no $client: build the printer-client target first" >&2; exit 1; }
# Without the bench targets in the build, compile the two small programs directly.
if [[ ! -x $server || ! -x $floor ]]; then
    mkdir -p "$build/bench"
    c++ -std=c++23 -O2 -o "$server" "$here/pushserver.cpp" -lcrypto
    c++ -std=c++23 -O2 -o "$floor" "$here/floor.cpp" -lcrypto
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
ticks=$(getconf CLK_TCK)

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# startServer COUNT SIZE TYPE [IDLE]: sets $port and $spid, waits until it listens.
startServer() {
    port=$(freePort)
    "$server" "$port" "$@" >"$tmp/server.out" &
    spid=$!
    pids+=("$spid")
    for _ in $(seq 200); do grep -q ready "$tmp/server.out" 2>/dev/null && return; sleep 0.05; done
    echo "push server did not start" >&2; exit 1
}

# cpuOf PID: user+system seconds so far.
cpuOfPid() { local f; f=$(sed 's/.*) //' "/proc/$1/stat"); awk -v t="$ticks" '{ printf "%.3f", ($12 + $13) / t }' <<<"$f"; }
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

printf '%-22s %9s %9s %7s %9s %9s %7s %12s %12s\n' workload client_s floor_s wall× client_cpu floor_cpu cpu× client_rss floor_rss

runWorkload() {
    local name=$1 count=$2 size=$3 type=$4
    # Client: measured until the server has its close reply, i.e. every message logged.
    startServer "$count" "$size" "$type"
    "$client" -server "ws://127.0.0.1:$port/ws" 2>/dev/null &
    local cpid=$!
    pids+=("$cpid")
    wait "$spid" || true
    local cwall ccpu crss
    cwall=$(awk '/^done/ { print $2 }' "$tmp/server.out")
    ccpu=$(cpuOfPid "$cpid")
    crss=$(kib "$cpid" VmHWM)
    kill -TERM "$cpid"; wait "$cpid" || true

    startServer "$count" "$size" "$type"
    "$floor" "$port" 2>/dev/null >"$tmp/floor.out"
    wait "$spid" || true
    local fwall fcpu frss
    fwall=$(awk '/^done/ { print $2 }' "$tmp/server.out")
    fcpu=$(awk '{ print $2 }' "$tmp/floor.out")
    frss=$(awk '{ print $4 }' "$tmp/floor.out")
    printf '%-22s %9s %9s %7.2f %9s %9s %7.2f %9s KiB %9s KiB\n' "$name" "$cwall" "$fwall" \
        "$(echo "$cwall / $fwall" | bc -l)" "$ccpu" "$fcpu" \
        "$(echo "if ($fcpu > 0) $ccpu / $fcpu else 0" | bc -l)" "$crss" "$frss"
}

runWorkload "1000000 x 64 B text" 1000000 64 text
runWorkload "100000 x 1 KiB text" 100000 1024 text
runWorkload "5 x 20 MiB binary" 5 $((20 * 1024 * 1024)) binary

# Idle: connected, nothing sent for 3 seconds; RSS read in the middle.
startServer 1 64 text 3
"$client" -server "ws://127.0.0.1:$port/ws" 2>/dev/null &
cpid=$!
pids+=("$cpid")
sleep 1.5
echo "client idle RSS: $(kib "$cpid" VmRSS) KiB"
wait "$spid" || true
kill -TERM "$cpid"; wait "$cpid" || true
