#!/usr/bin/env bash
# Instructions the client spends per message, counted with callgrind, beside the floor program
# counted the same way: deterministic for one binary and one input, whatever else the machine
# does, so two builds compare exactly where the timings of run.sh are noisy. Runs the client and
# then the floor (bench-floor, or bench-floor-tls for wss) twice each against bench-pushserver,
# with N and 2N messages of SIZE bytes, and prints each whole process's count, the slope per
# message of each, and the client's slope as a multiple of the floor's.
#
#   bench/count.sh [BUILD_DIR] [ws|wss] [N] [SIZE]     (defaults: build ws 100000 64)
#   CLIENT=PATH   another client executable to count (an older build, say)
#   EACH=1        the server writes every frame on its own (over wss: one TLS record a message)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/shared.sh"
benchPrograms "${1:-$here/../build}"
scheme=${2:-ws}
count=${3:-100000}
size=${4:-64}
[[ $scheme == wss ]] && floor=$floorTLS
needPrograms valgrind -- "$client" "$server" "$floor"
makeCertificates
cd "$tmp"

# count client|floor MESSAGES: the program's instructions for one connection of MESSAGES
# messages, to its exit.
count() {
    local who=$1 messages=$2 port=$((20000 + RANDOM % 20000)) tls=() program
    [[ $scheme == wss ]] && tls=(--tls server.pem server.key)
    [[ ${EACH:-} == 1 ]] && tls+=(--each)
    "$server" "${tls[@]}" "$port" "$messages" "$size" text > server.out &
    local serverPID=$!
    for _ in $(seq 100); do grep -q ready server.out 2>/dev/null && break; sleep 0.05; done
    program=("$floor" "$port")
    [[ $who == client ]] && program=("$client" -server "$scheme://127.0.0.1:$port/ws")
    env -u SSL_CERT_DIR -u HTTP_PROXY -u HTTPS_PROXY SSL_CERT_FILE="$tmp/ca.pem" \
        valgrind --tool=callgrind --callgrind-out-file="out.$who.$messages" "${program[@]}" >/dev/null 2>&1 &
    local programPID=$!
    # The server is done once the program has answered its close: every message logged. The
    # floor exits by itself then; the client runs on until it is told to stop.
    for _ in $(seq 1200); do grep -q '^done' server.out 2>/dev/null && break; sleep 0.1; done
    if [[ $who == floor ]]; then
        for _ in $(seq 300); do kill -0 "$programPID" 2>/dev/null || break; sleep 0.1; done
    fi
    kill -TERM "$programPID" 2>/dev/null || true; wait "$programPID" 2>/dev/null || true
    kill "$serverPID" 2>/dev/null || true; wait "$serverPID" 2>/dev/null || true
    sed -n 's/^summary: //p' "out.$who.$messages"
}

# slope WHO: prints the counts for N and 2N and sets $perMessage.
slope() {
    local one two
    one=$(count "$1" "$count")
    two=$(count "$1" $((2 * count)))
    perMessage=$(( (two - one) / count ))
    echo "$1: $one instructions for $count messages, $two for $((2 * count))"
}

slope client; clientSlope=$perMessage
slope floor; floorSlope=$perMessage
echo "$scheme, $size-byte messages: client $clientSlope a message, floor $floorSlope," \
     "$(awk -v c="$clientSlope" -v f="$floorSlope" 'BEGIN { printf "%.2fx", (f > 0 ? c / f : 0) }')"
