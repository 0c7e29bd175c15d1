#!/usr/bin/env bash
# Instructions the client spends per message, counted with callgrind: deterministic for one
# binary and one input, whatever else the machine does, so two builds compare exactly where the
# timings of run.sh are noisy. Runs the client twice against bench-pushserver (N and 2N messages
# of SIZE bytes) and prints the whole process's count for each and the slope per message.
#
#   bench/count.sh [BUILD_DIR] [ws|wss] [N] [SIZE]     (defaults: build ws 100000 64)
#   CLIENT=PATH   another client executable to count (an older build, say)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
scheme=${2:-ws}
count=${3:-100000}
size=${4:-64}
client=${CLIENT:-$build/printer-client}
server=$build/bench/bench-pushserver
command -v valgrind >/dev/null || { echo "needs valgrind" >&2; exit 1; }
[[ -x $client && -x $server ]] || { echo "build printer-client and bench-pushserver first" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout ca.key -out ca.pem -subj "/CN=bench CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext -out server.pem 2>/dev/null

# count MESSAGES: the client's instructions for one connection of MESSAGES messages, to its exit.
count() {
    local port=$((20000 + RANDOM % 20000)) tls=()
    [[ $scheme == wss ]] && tls=(--tls server.pem server.key)
    "$server" "${tls[@]}" "$port" "$1" "$size" text > server.out &
    local serverPID=$!
    for _ in $(seq 100); do grep -q ready server.out 2>/dev/null && break; sleep 0.05; done
    env -u SSL_CERT_DIR -u HTTP_PROXY -u HTTPS_PROXY SSL_CERT_FILE="$tmp/ca.pem" \
        valgrind --tool=callgrind --callgrind-out-file=out.$1 "$client" \
        -server "$scheme://127.0.0.1:$port/ws" >/dev/null 2>&1 &
    local clientPID=$!
    # The server is done once the client has answered its close: every message logged.
    for _ in $(seq 1200); do grep -q '^done' server.out 2>/dev/null && break; sleep 0.1; done
    kill -TERM "$clientPID"; wait "$clientPID" 2>/dev/null || true
    kill "$serverPID" 2>/dev/null || true; wait "$serverPID" 2>/dev/null || true
    sed -n 's/^summary: //p' out.$1
}

one=$(count "$count")
two=$(count $((2 * count)))
echo "$scheme, $size-byte messages: $one instructions for $count, $two for $((2 * count));" \
     "$(( (two - one) / count )) a message"
