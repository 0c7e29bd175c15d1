# Sourced by the bench's scripts. benchPrograms and needPrograms: where the programs are, and
# the check that they are there. $tmp: a scratch directory, removed at exit, after every process
# whose PID is in $pids has been killed. makeCertificates: a throw-away CA and a server
# certificate for 127.0.0.1 in it (EC P-256, valid for two days): ca.pem, server.pem, server.key.

# benchPrograms BUILD_DIR: sets $build, $client (CLIENT overrides it), $server, $floor, $floorTLS.
benchPrograms() {
    build=$(cd "$1" && pwd)
    client=${CLIENT:-$build/printer-client}
    server=$build/bench/bench-pushserver
    floor=$build/bench/bench-floor
    floorTLS=$build/bench/bench-floor-tls
}

# needPrograms COMMAND... -- FILE...: each command on the PATH and each file executable, or one
# line that says what is missing, and exit.
needPrograms() {
    while [[ $# -gt 0 && $1 != -- ]]; do
        command -v "$1" >/dev/null || { echo "needs $1" >&2; exit 1; }
        shift
    done
    shift
    for file in "$@"; do
        [[ -x $file ]] || { echo "no $file: build it first (its target is named after it)" >&2; exit 1; }
    done
}

tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

makeCertificates() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -subj "/CN=bench throw-away CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$tmp/ext"
    openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
        -days 2 -extfile "$tmp/ext" -out "$tmp/server.pem" 2>/dev/null
}
