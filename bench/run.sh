#!/usr/bin/env bash
# Message-path benchmark: the client and a floor program side by side against the same push
# server on loopback, over ws and over wss. Logs go to /dev/null. Each workload runs RUNS times
# (client, then floor, in turn); every run is printed, then the medians with the spread
# (lowest-highest) of the ratios client / floor.
#
#   bench/run.sh [BUILD_DIR]      (default: build; needs printer-client built there)
#
#   CLIENT=PATH   another client executable to measure (e.g. an older build), same floors
#   RUNS=N        runs per workload (default 3); CONNECT_RUNS=N starts per connect figure (20)
#   ONLY=ws|wss   one scheme only
#
# wss runs use a throw-away CA and server certificate made here with the openssl command,
# TLS 1.3 on loopback, verification on in the client and the floor; SSL_CERT_FILE names the
# CA's certificate alone and SSL_CERT_DIR is unset, so the client also has the system's
# certificate directory as its default.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
client=${CLIENT:-$build/printer-client}
server=$build/bench/bench-pushserver
floor=$build/bench/bench-floor
floorTLS=$build/bench/bench-floor-tls
runs=${RUNS:-3}
connectRuns=${CONNECT_RUNS:-20}
only=${ONLY:-}
[[ -x $client ]] || { echo "no $client: build the printer-client target first" >&2; exit 1; }
# Without the bench targets in the build, compile the small programs directly.
if [[ ! -x $server || ! -x $floor || ! -x $floorTLS ]]; then
    mkdir -p "$build/bench"
    c++ -std=c++23 -O2 -o "$server" "$here/pushserver.cpp" -lssl -lcrypto
    c++ -std=c++23 -O2 -o "$floor" "$here/floor.cpp" -lcrypto
    c++ -std=c++23 -O2 -o "$floorTLS" "$here/floortls.cpp" -lssl -lcrypto
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "run.sh: failed at line $LINENO" >&2' ERR
ticks=$(getconf CLK_TCK)

# A CA and a server certificate for 127.0.0.1, valid for two days, EC P-256.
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
makeCertificates

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Per scheme: what the server needs, the URL scheme, and how client and floor are started.
serverArgs=()
scheme=ws
useScheme() {
    scheme=$1
    if [[ $scheme == wss ]]; then serverArgs=(--tls "$tmp/server.pem" "$tmp/server.key"); else serverArgs=(); fi
}
# Both replace the shell they run in: start them with & so that $! is the program itself.
runClient() { exec env -u SSL_CERT_DIR -u HTTPS_PROXY -u HTTP_PROXY SSL_CERT_FILE="$tmp/ca.pem" "$client" -server "$scheme://127.0.0.1:$port/ws" "$@"; }
runFloor() {
    if [[ $scheme == wss ]]; then SSL_CERT_FILE="$tmp/ca.pem" exec "$floorTLS" "$port" "$@"; else exec "$floor" "$port" "$@"; fi
}

# startServer COUNT SIZE TYPE [IDLE]: sets $port and $spid, waits until it listens.
startServer() {
    port=$(freePort)
    "$server" "${serverArgs[@]}" "$port" "$@" >"$tmp/server.out" &
    spid=$!
    pids+=("$spid")
    for _ in $(seq 200); do grep -q ready "$tmp/server.out" 2>/dev/null && return; sleep 0.05; done
    echo "push server did not start" >&2; exit 1
}
stopServer() { kill -TERM "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; }

# cpuOf PID: user+system seconds so far.
cpuOfPid() { local f; f=$(sed 's/.*) //' "/proc/$1/stat"); awk -v t="$ticks" '{ printf "%.3f", ($12 + $13) / t }' <<<"$f"; }
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
ratio() { echo "if ($2 > 0) $1 / $2 else 0" | bc -l | awk '{ printf "%.2f", $1 }'; }

results=$tmp/results   # one line per run: scheme|workload|client wall|floor wall|client cpu|floor cpu|client rss|floor rss

printf '%-4s %-22s %9s %9s %6s %9s %9s %6s %12s %12s\n' "" workload client_s floor_s wall× client_cpu floor_cpu cpu× client_rss floor_rss

# A run whose numbers did not come (a port taken by someone else's process in between, a
# program that ended early) is tried again.
runWorkload() {
    local name=$1 count=$2 size=$3 type=$4 tries
    local cwall="" ccpu="" crss="" fwall="" fcpu="" frss=""
    for tries in 1 2 3; do
        # Client: measured until the server has its close reply, i.e. every message logged.
        startServer "$count" "$size" "$type"
        runClient 2>/dev/null &
        local cpid=$!
        pids+=("$cpid")
        wait "$spid" || true
        cwall=$(awk '/^done/ && $3 == "close-reply" { print $2 }' "$tmp/server.out")
        ccpu=$(cpuOfPid "$cpid" 2>/dev/null || true)
        crss=$(kib "$cpid" VmHWM 2>/dev/null || true)
        kill -TERM "$cpid" 2>/dev/null; wait "$cpid" || true
        [[ -n $cwall && -n $ccpu && -n $crss ]] && break
        echo "(client run of $name gave no figures; again)" >&2
    done
    for tries in 1 2 3; do
        startServer "$count" "$size" "$type"
        runFloor 2>/dev/null >"$tmp/floor.out" &
        local fpid=$!
        pids+=("$fpid")
        wait "$fpid" || true
        stopServer
        fwall=$(awk '/^done/ && $3 == "close-reply" { print $2 }' "$tmp/server.out")
        fcpu=$(awk '{ print $2 }' "$tmp/floor.out")
        frss=$(awk '{ print $4 }' "$tmp/floor.out")
        [[ -n $fwall && -n $fcpu && -n $frss ]] && break
        echo "(floor run of $name gave no figures; again)" >&2
    done
    [[ -n $cwall && -n $fwall ]] || { echo "no figures for $name" >&2; exit 1; }
    printf '%-4s %-22s %9s %9s %6s %9s %9s %6s %8s KiB %8s KiB\n' "$scheme" "$name" "$cwall" "$fwall" \
        "$(ratio "$cwall" "$fwall")" "$ccpu" "$fcpu" "$(ratio "$ccpu" "$fcpu")" "$crss" "$frss"
    echo "$scheme|$name|$cwall|$fwall|$ccpu|$fcpu|$crss|$frss" >>"$results"
}

# Idle: connected, nothing sent for 3 seconds; RSS read in the middle, client and floor.
runIdle() {
    local crss="" tries status
    for tries in 1 2 3; do
        startServer 1 64 text 3
        runClient 2>"$tmp/idle.err" &
        local cpid=$!
        pids+=("$cpid")
        sleep 1.5
        crss=$(kib "$cpid" VmRSS 2>/dev/null || true)
        if [[ -n $crss ]]; then
            wait "$spid" || true
            kill -TERM "$cpid"; wait "$cpid" || true
            break
        fi
        status=0; wait "$cpid" || status=$?
        echo "(idle client ended early, status $status: $(tail -n 1 "$tmp/idle.err"); again)" >&2
        stopServer
    done

    startServer 1 64 text 3
    runFloor 2>/dev/null >/dev/null &
    local fpid=$!
    pids+=("$fpid")
    sleep 1.5
    local frss; frss=$(kib "$fpid" VmRSS)
    wait "$spid" || true
    wait "$fpid" || true
    printf '%-4s %-22s %42s %8s KiB %8s KiB\n' "$scheme" "idle, connected" "" "$crss" "$frss"
    echo "$scheme|idle, connected|0|0|0|0|$crss|$frss" >>"$results"
}

# Start to "connected": wall seconds from the start of the process to its connected line,
# CPU seconds and peak RSS at that moment. The server stays idle after the handshake. A start
# that does not connect (a port taken by someone else's process in between) is tried again.
# connectOnce client|floor: sets $wall $cpu $rss; fails when no connected line came.
connectOnce() {
    local who=$1 line t0 t1 pid errFD
    rm -f "$tmp/err"; mkfifo "$tmp/err"
    startServer 1 64 text 60
    t0=$EPOCHREALTIME
    if [[ $who == client ]]; then runClient 2>"$tmp/err" & else runFloor connect 2>"$tmp/err" >"$tmp/floor.out" & fi
    pid=$!
    pids+=("$pid")
    exec {errFD}<"$tmp/err"
    read -r line <&"$errFD" || true
    t1=$EPOCHREALTIME
    wall=$(echo "$t1 - $t0" | bc -l)
    if [[ $who == client ]]; then
        cpu=$(cpuOfPid "$pid" 2>/dev/null || echo 0)
        rss=$(kib "$pid" VmHWM 2>/dev/null || echo 0)
        kill -TERM "$pid" 2>/dev/null || true
    fi
    exec {errFD}<&-
    wait "$pid" || true
    stopServer
    if [[ $who == floor ]]; then
        cpu=$(awk '{ print $2 }' "$tmp/floor.out")
        rss=$(awk '{ print $4 }' "$tmp/floor.out")
        [[ $line == connected ]] && return 0
    else
        [[ $line == *"] connected to "* ]] && return 0
    fi
    echo "($who did not connect: ${line:-no output}; again)" >&2
    return 1
}

runConnect() {
    local i tries cwall ccpu crss
    for ((i = 0; i < connectRuns; i++)); do
        for tries in 1 2 3 4; do connectOnce client && break; [[ $tries == 4 ]] && exit 1; done
        cwall=$wall ccpu=$cpu crss=$rss
        for tries in 1 2 3 4; do connectOnce floor && break; [[ $tries == 4 ]] && exit 1; done
        echo "$scheme|start to connected|$cwall|$wall|$ccpu|$cpu|$crss|$rss" >>"$results"
    done
    printf '%-4s %-22s (%d starts each, medians below)\n' "$scheme" "start to connected" "$connectRuns"
}

for s in ws wss; do
    [[ -n $only && $only != "$s" ]] && continue
    useScheme "$s"
    for ((r = 0; r < runs; r++)); do
        runWorkload "1000000 x 64 B text" 1000000 64 text
        runWorkload "100000 x 1 KiB text" 100000 1024 text
        runWorkload "5 x 20 MiB binary" 5 $((20 * 1024 * 1024)) binary
        runIdle
    done
    [[ $s == wss ]] && runConnect
done

# Medians over the runs of each workload; ratios as median [lowest-highest] of the per-run ratios.
echo
echo "medians ($runs runs per workload, $connectRuns starts for start to connected; ratios: median [lowest-highest])"
printf '%-4s %-22s %8s %8s %-18s %8s %8s %-18s %10s %10s %-18s\n' "" workload client_s floor_s wall× client_cpu floor_cpu cpu× client_KiB floor_KiB rss×
awk -F'|' '
    function median(list, n,   sorted, i, j, t) {
        for (i = 1; i <= n; i++) sorted[i] = list[i]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && sorted[j-1] > sorted[j]; j--) { t = sorted[j]; sorted[j] = sorted[j-1]; sorted[j-1] = t }
        return n % 2 ? sorted[(n+1)/2] : (sorted[n/2] + sorted[n/2+1]) / 2
    }
    function spread(list, n,   i, lo, hi) {
        lo = hi = list[1]
        for (i = 2; i <= n; i++) { if (list[i] < lo) lo = list[i]; if (list[i] > hi) hi = list[i] }
        return sprintf("%.2f [%.2f-%.2f]", median(list, n), lo, hi)
    }
    !($1 "|" $2 in count) { order[++keys] = $1 "|" $2 }
    {
        k = $1 "|" $2; n = ++count[k]
        for (c = 3; c <= 8; c++) v[k, c, n] = $c
        wr[k, n] = $4 > 0 ? $3 / $4 : 0; cr[k, n] = $6 > 0 ? $5 / $6 : 0; rr[k, n] = $8 > 0 ? $7 / $8 : 0
    }
    END {
        for (o = 1; o <= keys; o++) {
            k = order[o]; n = count[k]; split(k, parts, "|")
            for (c = 3; c <= 8; c++) { delete l; for (i = 1; i <= n; i++) l[i] = v[k, c, i]; m[c] = median(l, n) }
            delete a; delete b; delete d
            for (i = 1; i <= n; i++) { a[i] = wr[k, i]; b[i] = cr[k, i]; d[i] = rr[k, i] }
            if (parts[2] ~ /^idle/)
                printf "%-4s %-22s %8s %8s %-18s %8s %8s %-18s %10d %10d %-18s\n", parts[1], parts[2], "-", "-", "-", "-", "-", "-", m[7], m[8], spread(d, n)
            else
                printf "%-4s %-22s %8.3f %8.3f %-18s %8.3f %8.3f %-18s %10d %10d %-18s\n", parts[1], parts[2], m[3], m[4], spread(a, n), m[5], m[6], spread(b, n), m[7], m[8], spread(d, n)
        }
    }' "$results"
