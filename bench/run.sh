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
#   ROWS=LIST     some rows only, comma-separated: messages (the three message workloads),
#                 idle, start (wss only); e.g. ROWS=idle,start. Default: all.
#   WAKE_SECONDS=N  how long the idle row counts wake-ups (default 31: two watchdog beats)
#
# The client's CPU is its time on the CPU from /proc/PID/task/*/schedstat (nanoseconds, every
# thread alive then; a server given as an address starts none), the floors' from getrusage()
# (the same nanosecond count, in microseconds).
#
# wss runs use a throw-away CA and server certificate made here with the openssl command,
# TLS 1.3 on loopback, verification on in the client and the floor; SSL_CERT_FILE names the
# CA's certificate alone and SSL_CERT_DIR is unset, so the client also has the system's
# certificate directory as its default.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/shared.sh"
benchPrograms "${1:-$here/../build}"
runs=${RUNS:-3}
connectRuns=${CONNECT_RUNS:-20}
only=${ONLY:-}
rows=,${ROWS:-messages,idle,start},
wakeSeconds=${WAKE_SECONDS:-31}
for row in ${ROWS//,/ }; do
    [[ $row == @(messages|idle|start) ]] || { echo "ROWS: unknown row $row (messages, idle, start)" >&2; exit 2; }
done
wants() { [[ $rows == *",$1,"* ]]; }
needPrograms -- "$client"
# Without the bench targets in the build, compile the small programs directly.
if [[ ! -x $server || ! -x $floor || ! -x $floorTLS ]]; then
    mkdir -p "$build/bench"
    c++ -std=c++23 -O2 -o "$server" "$here/pushserver.cpp" -lssl -lcrypto
    c++ -std=c++23 -O2 -o "$floor" "$here/floor.cpp" -lcrypto
    c++ -std=c++23 -O2 -o "$floorTLS" "$here/floortls.cpp" -lssl -lcrypto
fi

trap 'echo "run.sh: failed at line $LINENO" >&2' ERR

makeCertificates

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Per scheme: what the server needs, the URL scheme, and how client and floor are started.
serverArgs=()
scheme=ws
useScheme() {
    scheme=$1
    if [[ $scheme == wss ]]; then serverArgs=(--tls "$tmp/server.pem" "$tmp/server.key"); else serverArgs=(); fi
}
# Both replace the shell they run in: start them with & so that $! is the program itself. The
# client runs without a service manager unless clientEnv names one.
clientEnv=()
runClient() {
    exec env -u SSL_CERT_DIR -u HTTPS_PROXY -u HTTP_PROXY -u NOTIFY_SOCKET -u WATCHDOG_USEC -u WATCHDOG_PID \
        SSL_CERT_FILE="$tmp/ca.pem" "${clientEnv[@]}" "$client" -server "$scheme://127.0.0.1:$port/ws" "$@"
}
runFloor() {
    if [[ $scheme == wss ]]; then SSL_CERT_FILE="$tmp/ca.pem" exec "$floorTLS" "$port" "$@"; else exec "$floor" "$port" "$@"; fi
}

# startServer COUNT SIZE TYPE [IDLE]: sets $port, $spid and $serverOut (what it prints), waits
# until it listens.
startServer() {
    port=$(freePort)
    serverOut=$tmp/server-$port.out
    "$server" "${serverArgs[@]}" "$port" "$@" >"$serverOut" &
    spid=$!
    pids+=("$spid")
    for _ in $(seq 200); do grep -q ready "$serverOut" 2>/dev/null && return; sleep 0.05; done
    echo "push server did not start" >&2; exit 1
}
stopServer() { kill -TERM "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; }

# cpuOfPid PID: seconds on the CPU so far, all its threads (the first field of schedstat is
# nanoseconds; /proc/PID/stat counts in ticks of 10 ms, too coarse for a start).
cpuOfPid() { cat "/proc/$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%.4f", ns / 1e9 }'; }
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
# privateKiB PID: the pages no other process maps (Private_Clean + Private_Dirty): heap, stacks,
# the libraries' written data, and the executable's pages while no other process runs it.
privateKiB() { awk '$1 ~ /^Private_(Clean|Dirty):$/ { k += $2 } END { print k }' "/proc/$1/smaps_rollup"; }
# wakeUps PID: times its threads went to sleep so far (voluntary context switches), which for
# a process asleep in poll() is how often it woke. The involuntary ones are left out: those are
# the scheduler taking the CPU from a thread that is awake, which on a busy machine would count
# one wake twice.
wakeUps() { cat "/proc/$1"/task/*/status | awk '$1 == "voluntary_ctxt_switches:" { n += $2 } END { print n }'; }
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
        cwall=$(awk '/^done/ && $3 == "close-reply" { print $2 }' "$serverOut")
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
        fwall=$(awk '/^done/ && $3 == "close-reply" { print $2 }' "$serverOut")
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

# The service manager's end of NOTIFY_SOCKET for the idle row: a datagram socket that writes
# each datagram it takes as one line of $tmp/notify.log. Sets $npid.
startNotifyReceiver() {
    rm -f "$tmp/notify.sock" "$tmp/notify.log"
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "w", buffering=1) as log:
    while True:
        log.write(s.recv(65536).decode(errors="replace").replace("\n", " ") + "\n")
' "$tmp/notify.sock" "$tmp/notify.log" &
    npid=$!
    pids+=("$npid")
    for _ in $(seq 100); do [[ -S $tmp/notify.sock ]] && return; sleep 0.05; done
    echo "notify receiver did not start" >&2; exit 1
}

# startIdle client|notify|floor: a server that stays quiet for the whole idle row, and a client
# (notify: one with a service manager and a watchdog of 30 s, a beat due every 15 s) or the
# floor connected to it; its PID and its server's go to idlePids and idleServers.
startIdle() {
    # Quiet for longer than the row can take on a busy machine; ended with the row.
    startServer 1 64 text $((wakeSeconds + 60))
    rm -f "$tmp/$1.err"
    case $1 in
        floor) runFloor 2>/dev/null >/dev/null & ;;
        client) runClient 2>"$tmp/client.err" & ;;
        notify)
            (clientEnv=(NOTIFY_SOCKET="$tmp/notify.sock" WATCHDOG_USEC=30000000); runClient) 2>"$tmp/notify.err" & ;;
    esac
    idlePids+=($!)
    pids+=($!)
    idleServers+=("$spid")
}

# Idle: connected, the server quiet. RSS and private memory of the client and the floor after
# 1.5 s, each the only process of its executable (a second one would share the executable's
# pages). Then a client with a service manager starts too, and from 2.5 s after its start (a
# client looks at its socket once, 1 s after its last write, to see it acknowledged) the
# wake-ups a second of all three over WAKE_SECONDS. Each has a server of its own.
runIdle() {
    local tries pid
    for tries in 1 2 3; do
        idlePids=() idleServers=()
        startNotifyReceiver
        startIdle client; startIdle floor
        sleep 1.5
        if connectedIdle client && measureIdleMemory; then
            startIdle notify
            sleep 2.5
            connectedIdle notify && measureWakeUps && break
        fi
        echo "(idle row: a program did not connect or ended early: $(tail -qn 1 "$tmp"/*.err); again)" >&2
        endIdle
        [[ $tries == 3 ]] && exit 1
    done
    endIdle
    printf '%-4s %-22s %42s %8s KiB %8s KiB\n' "$scheme" "idle, connected" "" "$crss" "$frss"
    printf '%-4s %-22s private %s vs %s KiB; wake-ups a second over %s s: %s, with a watchdog %s (%s beats), floor %s\n' \
        "" "" "$cpriv" "$fpriv" "$wakeSeconds" "$cwake" "$nwake" "$beats" "$fwake"
    echo "$scheme|idle, connected|0|0|0|0|$crss|$frss|$cpriv|$fpriv|$cwake|$nwake|$fwake|$beats" >>"$results"
}

connectedIdle() { grep -q '] connected to ' "$tmp/$1.err"; }

# Sets crss frss cpriv fpriv (KiB); fails when the client or the floor has ended.
measureIdleMemory() {
    local c=${idlePids[0]} f=${idlePids[1]}
    crss=$(kib "$c" VmRSS) && frss=$(kib "$f" VmRSS) && cpriv=$(privateKiB "$c") && fpriv=$(privateKiB "$f")
}

# Sets cwake fwake nwake (a second: the client, the floor, the client with a service manager)
# and beats (WATCHDOG=1 taken in the window); fails when one of them ended meanwhile.
measureWakeUps() {
    local before=() after=() told i
    # A program that has ended has no status left: its count comes out empty.
    for i in 0 1 2; do before[i]=$(wakeUps "${idlePids[i]}" 2>/dev/null); done
    told=$(wc -l <"$tmp/notify.log")
    sleep "$wakeSeconds"
    for i in 0 1 2; do
        after[i]=$(wakeUps "${idlePids[i]}" 2>/dev/null)
        [[ -n ${before[i]} && -n ${after[i]} ]] || return 1
    done
    # The servers stayed quiet the whole time: no message was logged.
    ! grep -q '] message: ' "$tmp/client.err" "$tmp/notify.err" || return 1
    cwake=$(perSecond "${before[0]}" "${after[0]}")
    fwake=$(perSecond "${before[1]}" "${after[1]}")
    nwake=$(perSecond "${before[2]}" "${after[2]}")
    beats=$(tail -n +$((told + 1)) "$tmp/notify.log" | grep -c 'WATCHDOG=1' || true)
}

# perSecond BEFORE AFTER: the count's growth a second over the idle row's window.
perSecond() { awk -v d="$(($2 - $1))" -v s="$wakeSeconds" 'BEGIN { printf "%.2f", d / s }'; }

endIdle() {
    for pid in "${idlePids[@]}" "$npid"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    for pid in "${idleServers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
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
        if wants messages; then
            runWorkload "1000000 x 64 B text" 1000000 64 text
            runWorkload "100000 x 1 KiB text" 100000 1024 text
            runWorkload "5 x 20 MiB binary" 5 $((20 * 1024 * 1024)) binary
        fi
        if wants idle; then runIdle; fi
    done
    if [[ $s == wss ]] && wants start; then runConnect; fi
done

# Medians over the runs of each workload; ratios as median [lowest-highest] of the per-run ratios.
echo
starts=""
if wants start && [[ $only != ws ]]; then starts=", $connectRuns starts for start to connected"; fi
echo "medians ($runs runs per workload$starts; ratios: median [lowest-highest])"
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
        for (c = 3; c <= NF; c++) v[k, c, n] = $c
        wr[k, n] = $4 > 0 ? $3 / $4 : 0; cr[k, n] = $6 > 0 ? $5 / $6 : 0; rr[k, n] = $8 > 0 ? $7 / $8 : 0
        pr[k, n] = $10 > 0 ? $9 / $10 : 0
        fields[k] = NF
    }
    END {
        for (o = 1; o <= keys; o++) {
            k = order[o]; n = count[k]; split(k, parts, "|")
            for (c = 3; c <= fields[k]; c++) { delete l; for (i = 1; i <= n; i++) l[i] = v[k, c, i]; m[c] = median(l, n) }
            delete a; delete b; delete d; delete p
            for (i = 1; i <= n; i++) { a[i] = wr[k, i]; b[i] = cr[k, i]; d[i] = rr[k, i]; p[i] = pr[k, i] }
            if (parts[2] ~ /^idle/) {
                printf "%-4s %-22s %8s %8s %-18s %8s %8s %-18s %10d %10d %-18s\n", parts[1], parts[2], "-", "-", "-", "-", "-", "-", m[7], m[8], spread(d, n)
                printf "%-4s %-22s %8s %8s %-18s %8s %8s %-18s %10d %10d %-18s\n", parts[1], "idle, private", "-", "-", "-", "-", "-", "-", m[9], m[10], spread(p, n)
                printf "%-4s %-22s %.2f a second, with a watchdog %.2f (%s beats), floor %.2f\n", parts[1], "idle, wake-ups", m[11], m[12], m[14], m[13]
            } else
                printf "%-4s %-22s %8.3f %8.3f %-18s %8.3f %8.3f %-18s %10d %10d %-18s\n", parts[1], parts[2], m[3], m[4], spread(a, n), m[5], m[6], spread(b, n), m[7], m[8], spread(d, n)
        }
    }' "$results"
