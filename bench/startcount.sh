#!/usr/bin/env bash
# Instructions the client spends from its start to its "connected" line over wss, counted with
# callgrind over the whole process (the dynamic loader, OpenSSL's set-up, the trust store, the
# handshake; the exit after SIGTERM too), and the same for the TLS floor (bench-floor-tls
# connect). Deterministic for one binary and one input, so two builds compare exactly.
#
#   bench/startcount.sh [BUILD_DIR]     (default: build)
#   CLIENT=PATH     another client executable to count
#   BUNDLE=system   SSL_CERT_FILE = the system's bundle with the throw-away CA appended, the
#                   shape of a device that trusts the system's authorities (default: the CA alone)
#
# SSL_CERT_DIR is unset, so the client also has the system's certificate directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/shared.sh"
benchPrograms "${1:-$here/../build}"
needPrograms valgrind -- "$client" "$server" "$floorTLS"
makeCertificates
cd "$tmp"
bundle=$tmp/ca.pem
if [[ ${BUNDLE:-} == system ]]; then
    cat "$(openssl version -d | sed 's/^OPENSSLDIR: "\(.*\)"$/\1/')/cert.pem" ca.pem > system-and-ca.pem
    bundle=$tmp/system-and-ca.pem
fi

# count client|floor: whole-process instructions until the connected line (then SIGTERM).
count() {
    local port=$((20000 + RANDOM % 20000)) pid line
    "$server" --tls server.pem server.key "$port" 1 64 text 60 > server.out &
    pids+=($!)
    for _ in $(seq 100); do grep -q ready server.out 2>/dev/null && break; sleep 0.05; done
    rm -f err; mkfifo err
    if [[ $1 == client ]]; then
        env -u SSL_CERT_DIR -u HTTP_PROXY -u HTTPS_PROXY -u NOTIFY_SOCKET SSL_CERT_FILE="$bundle" \
            valgrind --tool=callgrind --callgrind-out-file=out.$1 "$client" -server "wss://127.0.0.1:$port/ws" 2>err &
    else
        SSL_CERT_FILE="$bundle" valgrind --tool=callgrind --callgrind-out-file=out.$1 "$floorTLS" "$port" connect \
            >/dev/null 2>err &
    fi
    pid=$!
    pids+=("$pid")
    exec 3<err
    while read -r line <&3; do [[ $line == *"connected"* ]] && break; done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exec 3<&-
    sed -n 's/^summary: //p' out.$1
}

clientCount=$(count client)
floorCount=$(count floor)
echo "start to connected over wss ($(grep -c 'BEGIN CERTIFICATE' "$bundle") certificates in SSL_CERT_FILE):" \
     "client $clientCount instructions, floor $floorCount;" \
     "$(awk -v c="$clientCount" -v f="$floorCount" 'BEGIN { printf "%.2f", c / f }')×"
