#!/bin/bash
# Fleet bench: N real printer-client processes against a local push server built from real
# parts (nginx as the TLS front, proxying WebSocket upgrades to a small backend), all connected;
# then the server is cut for a while and brought back, and the bench reports what the herd of
# returning devices looks like and what taking it back costs the server.
#
# Usage: bench/fleet.sh [options]            (as root: packet capture, nginx's descriptor limit)
#   -n, --clients N     client processes (default 1000)
#   --cut SECONDS       how long the server stays down (default 20)
#   --cert KIND         the front's certificate: ecdsa (P-256), rsa (2048) or both (default both)
#   --runs R            runs per certificate kind, each with fresh clients (default 1)
#   --plot FILE.png     a picture of attempts, arrivals and completed upgrades per run
#   --client PATH       the client to run (default $CLIENT, else build/printer-client)
#   --port P            the front's port on 127.0.0.1 (default 18443); the backend's is P+1
#   --backlog B         the front's listen backlog (default 511, nginx's own default)
#   --workers W         nginx worker processes (default: one per core)
#   --keep              keep the work directory (configs, logs, capture) and print its path
#
# Each run: make the server (backend, then nginx with the run's certificate), start the clients
# in batches until every one is connected, measure the idle fleet, capture on lo what goes to
# and from the front's port (SYNs, the clients' first word after the cut, the front's FIN and
# RST), stop nginx and the backend, wait out the cut, start both again, follow the accept queue,
# wait until every client is back, measure again, stop everything. Figures:
#   - how fast the clients saw the cut (their close after the front's first FIN);
#   - attempts while the server is down, in waves (offset from the cut, count, spread);
#   - the herd: arrivals (SYNs) within 10 ms, 100 ms and 1 s of the first, SYNs sent again, the
#     accept queue's peak and the kernel's overflow counters, completed upgrades (the backend's
#     log) over time;
#   - the server's CPU to take the fleet back (nginx workers and backend, from /proc/PID/stat,
#     from the restart until every client is back, less what a fresh start costs them) and its
#     memory per idle link (RSS growth);
#   - the client's resident and private memory per instance (/proc/PID/smaps_rollup) and its CPU
#     to start and per return (/proc/PID/schedstat);
#   - what the clients logged: every distinct "disconnected" text with its count, and any
#     client that did not come back.
# Everything runs on 127.0.0.1; every process the bench starts is ended by PID on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

# ---- Options -------------------------------------------------------------------------------

clients=1000
cut=20
kinds=(ecdsa rsa)
runs=1
plot=""
client=${CLIENT:-$here/../build/printer-client}
port=18443
backlog=511
workers=$(nproc)
keep=0

usage() { sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; }
failed=0
die() { printf 'fleet: %s\n' "$*" >&2; failed=1; exit 1; }
note() { printf 'fleet: %s\n' "$*" >&2; }

parse_options() {
    while [ $# -gt 0 ]; do
        case "$1" in
            -n|--clients) clients=${2:?}; shift ;;
            --cut) cut=${2:?}; shift ;;
            --cert)
                case "${2:-}" in
                    ecdsa|rsa) kinds=("$2") ;;
                    both) kinds=(ecdsa rsa) ;;
                    *) die "--cert takes ecdsa, rsa or both" ;;
                esac
                shift ;;
            --runs) runs=${2:?}; shift ;;
            --plot) plot=${2:?}; shift ;;
            --client) client=${2:?}; shift ;;
            --port) port=${2:?}; shift ;;
            --backlog) backlog=${2:?}; shift ;;
            --workers) workers=${2:?}; shift ;;
            --keep) keep=1 ;;
            -h|--help) usage; exit 0 ;;
            *) usage >&2; die "unknown option: $1" ;;
        esac
        shift
    done
    local v
    for v in clients cut runs port backlog workers; do
        [[ ${!v} =~ ^[1-9][0-9]*$ ]] || die "--$v takes a positive whole number, not '${!v}'"
    done
    [ "$port" -lt 65535 ] || die "--port must leave room for the backend's port above it"
    backend_port=$((port + 1))
    case "$plot" in ""|*.png) ;; *) die "--plot takes a file name ending in .png" ;; esac
}

# ---- Checks: tools, ports, descriptors, memory --------------------------------------------

check_tools() {
    [ "$(id -u)" = 0 ] || die "run as root: the bench captures on lo and raises nginx's descriptor limit"
    local tool
    for tool in nginx openssl tcpdump ss pgrep; do
        command -v "$tool" >/dev/null || die "$tool is missing (make fleet installs what the bench needs)"
    done
    /usr/bin/python3 -c 'import websockets' 2>/dev/null || die "python3-websockets is missing"
    [ -z "$plot" ] || command -v gnuplot >/dev/null || die "gnuplot is missing (gnuplot-nox)"
    [ -x "$client" ] || die "no client at $client (build it, or give --client PATH)"
    client=$(cd "$(dirname "$client")" && pwd)/$(basename "$client")
}

check_ports() {
    local p
    for p in "$port" "$backend_port"; do
        [ -z "$(ss -Hltn "sport = :$p")" ] || die "port $p on this machine is taken; choose another with --port"
    done
    # Each client holds an ephemeral port towards the front, and again after the herd while the
    # cut links of the front wait out TIME_WAIT; the front's links to the backend the same.
    local low high
    read -r low high </proc/sys/net/ipv4/ip_local_port_range
    [ $((high - low + 1)) -ge $((2 * clients + 1000)) ] ||
        die "$clients clients need about $((2 * clients + 1000)) ephemeral ports towards one address;" \
            "net.ipv4.ip_local_port_range offers $((high - low + 1)): lower N or widen the range"
}

# The front holds two descriptors per link (device and backend), the backend one; each client a
# handful. The limits are raised where they can be, and the bench refuses where they cannot.
check_descriptors() {
    front_files=$((2 * clients + 256))
    local backend_files=$((clients + 256))
    local nr_open file_max used
    nr_open=$(cat /proc/sys/fs/nr_open)
    [ "$front_files" -le "$nr_open" ] ||
        die "nginx needs $front_files descriptors per worker; fs.nr_open allows $nr_open: lower N"
    if [ "$(ulimit -Sn)" -lt "$backend_files" ]; then
        if [ "$(ulimit -Hn)" -lt "$backend_files" ]; then
            ulimit -Hn "$backend_files" 2>/dev/null ||
                die "the backend needs $backend_files descriptors; the hard limit is $(ulimit -Hn) and cannot be raised"
        fi
        ulimit -Sn "$backend_files"
    fi
    read -r used _ file_max </proc/sys/fs/file-nr
    local need=$((front_files + backend_files + 8 * clients))
    [ $((file_max - used)) -ge "$need" ] ||
        die "about $need more open files are needed; fs.file-max leaves $((file_max - used)): lower N"
    local pid_max threads_max
    pid_max=$(cat /proc/sys/kernel/pid_max)
    threads_max=$(cat /proc/sys/kernel/threads-max)
    [ $((pid_max < threads_max ? pid_max : threads_max)) -gt $((clients + 1000)) ] ||
        die "$clients processes exceed kernel.pid_max or kernel.threads-max: lower N"
}

# A client needs about 1.5 MB of its own (private pages) plus its page tables and kernel
# structures; 3 MB per client and 200 KB per link on the server side leave room to spare.
check_memory() {
    local available_kb need_kb
    available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
    need_kb=$((clients * 3200 + 512 * 1024))
    [ "$available_kb" -ge "$need_kb" ] ||
        die "$clients clients need about $((need_kb / 1024)) MB; this machine has $((available_kb / 1024)) MB" \
            "available: lower N (-n)"
}

# ---- Processes: every one is recorded here and ended by PID on every way out -------------------

client_pids=()
front_pid=""
front_workers=()
backend_pid=""
capture_pid=""
queue_pid=""
work=""

alive() { [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# Sends SIG to each PID, waits up to SECONDS for them to end, then kills what is left.
end_pids() {
    local sig=$1 seconds=$2 p left
    shift 2
    [ $# -gt 0 ] || return 0
    kill "-$sig" "$@" 2>/dev/null || true
    local deadline=$((SECONDS + seconds))
    while :; do
        left=()
        for p in "$@"; do alive "$p" && left+=("$p"); done
        [ ${#left[@]} -gt 0 ] || break
        if [ "$SECONDS" -ge "$deadline" ]; then
            note "${#left[@]} process(es) did not end on SIG$sig; killing them"
            kill -KILL "${left[@]}" 2>/dev/null || true
            break
        fi
        set -- "${left[@]}"
        sleep 0.1
    done
    wait "$@" 2>/dev/null || true
}

stop_clients() {
    [ ${#client_pids[@]} -gt 0 ] || return 0
    end_pids TERM 15 "${client_pids[@]}"
    client_pids=()
}
stop_front() { [ -z "$front_pid" ] || end_pids TERM 10 "$front_pid"; front_pid=""; }
stop_backend() { [ -z "$backend_pid" ] || end_pids TERM 10 "$backend_pid"; backend_pid=""; }
stop_capture() { [ -z "$capture_pid" ] || end_pids INT 10 "$capture_pid"; capture_pid=""; }
stop_queue_watch() { [ -z "$queue_pid" ] || end_pids TERM 10 "$queue_pid"; queue_pid=""; }

cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP PIPE
    stop_queue_watch
    stop_capture
    stop_clients
    stop_front
    stop_backend
    if [ -n "$work" ]; then
        # What a failed run left (logs, capture) tells why; an interrupted one is just removed.
        if [ "$keep" = 1 ] || [ "$failed" = 1 ]; then note "work directory kept: $work"; else rm -rf "$work"; fi
    fi
    exit "$status"
}

# Polls COMMAND every 50 ms until it succeeds or SECONDS pass; then dies with WHAT.
wait_for() {
    local what=$1 seconds=$2
    shift 2
    local deadline
    deadline=$(awk -v t="$EPOCHREALTIME" -v s="$seconds" 'BEGIN {printf "%.3f", t + s}')
    until "$@"; do
        awk -v t="$EPOCHREALTIME" -v d="$deadline" 'BEGIN {exit !(t < d)}' || die "timed out after ${seconds} s waiting for $what"
        sleep 0.05
    done
}

# ---- The server: certificates, backend, front ------------------------------------------------

make_certificates() {
    local dir=$work/pki
    mkdir -p "$dir"
    chmod 700 "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj "/CN=fleet bench CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    local kind
    for kind in ecdsa rsa; do
        local keyopt=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
        [ "$kind" = rsa ] && keyopt=(-newkey rsa:2048)
        openssl req -new "${keyopt[@]}" -nodes -subj "/CN=127.0.0.1" \
            -keyout "$dir/$kind.key" -out "$dir/$kind.csr" 2>/dev/null
        printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/$kind.ext"
        openssl x509 -req -in "$dir/$kind.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
            -CAcreateserial -days 2 -extfile "$dir/$kind.ext" -out "$dir/$kind.pem" 2>/dev/null
    done
    cp "$dir/ca.pem" "$work/ca.pem"
}

start_backend() {
    local log=$1
    : >"$log"
    setsid /usr/bin/python3 "$here/fleet_backend.py" "$backend_port" "$log" 4096 \
        </dev/null >>"$work/backend.out" 2>&1 &
    backend_pid=$!
    wait_for "the backend to listen" 10 grep -q '^ready' "$log"
}

# As a push service runs it: TLS on the front, WebSocket upgrades proxied to the backend, the
# idle links held for an hour (nginx's 60 s default would cut quiet devices).
write_front_config() {
    local kind=$1 conf=$work/front-$1.conf
    mkdir -p "$work/front/temp"
    cat >"$conf" <<EOF
worker_processes $workers;
worker_rlimit_nofile $front_files;
pid $work/front/nginx.pid;
error_log $work/front/error.log warn;
events { worker_connections $front_files; }
http {
    access_log off;
    client_body_temp_path $work/front/temp/body;
    proxy_temp_path $work/front/temp/proxy;
    fastcgi_temp_path $work/front/temp/fastcgi;
    uwsgi_temp_path $work/front/temp/uwsgi;
    scgi_temp_path $work/front/temp/scgi;
    map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
    upstream backend { server 127.0.0.1:$backend_port; }
    server {
        listen 127.0.0.1:$port ssl backlog=$backlog;
        ssl_certificate $work/pki/$kind.pem;
        ssl_certificate_key $work/pki/$kind.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        location / {
            proxy_pass http://backend;
            proxy_http_version 1.1;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection \$connection_upgrade;
            proxy_set_header Host \$host;
            proxy_read_timeout 1h;
            proxy_send_timeout 1h;
        }
    }
}
EOF
}

front_listening() { [ -n "$(ss -Hltn "sport = :$port")" ] && [ "$(pgrep -c -P "$front_pid")" -ge "$workers" ]; }

start_front() {
    local kind=$1
    setsid nginx -p "$work/front/" -c "$work/front-$kind.conf" -e "$work/front/error.log" \
        -g 'daemon off;' </dev/null >>"$work/front/out.log" 2>&1 &
    front_pid=$!
    wait_for "nginx to listen on 127.0.0.1:$port (see $work/front/error.log)" 10 front_listening
    mapfile -t front_workers < <(pgrep -P "$front_pid")
}

# ---- Measurements ------------------------------------------------------------------------------

# Seconds of CPU (user + system) of the given PIDs, from /proc/PID/stat.
cpu_seconds() {
    [ $# -gt 0 ] || { echo 0; return; }
    local files=() p
    for p in "$@"; do files+=("/proc/$p/stat"); done
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); t += $12 + $13 } END { printf "%.2f", t / hz }' \
        "${files[@]}"
}

# Milliseconds on a CPU, summed over the given PIDs, from /proc/PID/schedstat (nanoseconds:
# a client's few milliseconds per return are below /proc/PID/stat's 10 ms ticks).
cpu_ms_fine() {
    [ $# -gt 0 ] || { echo 0; return; }
    local files=() p
    for p in "$@"; do files+=("/proc/$p/schedstat"); done
    awk '{ t += $1 } END { printf "%.1f", t / 1e6 }' "${files[@]}"
}

# Kilobytes resident, summed over the given PIDs.
rss_kb() {
    [ $# -gt 0 ] || { echo 0; return; }
    local files=() p
    for p in "$@"; do files+=("/proc/$p/smaps_rollup"); done
    awk '/^Rss:/ { t += $2 } END { print t + 0 }' "${files[@]}"
}

# The clients' Rss and private (Private_Clean + Private_Dirty) kilobytes per instance, median
# and mean.
client_memory() {
    local files=() p
    for p in "${client_pids[@]}"; do files+=("/proc/$p/smaps_rollup"); done
    awk 'FNR == 1 && NR > 1 { print rss, priv; rss = priv = 0 }
         /^Rss:/ { rss = $2 } /^Private_(Clean|Dirty):/ { priv += $2 }
         END { print rss, priv }' "${files[@]}" >"$run_dir/client-memory"
    local column name
    for column in 1 2; do
        name=$([ "$column" = 1 ] && echo client_rss || echo client_private)
        put "$name" "$(sort -n -k"$column" "$run_dir/client-memory" | awk -v c="$column" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }')"
        put "${name}_mean" "$(awk -v c="$column" '{ s += $c } END { printf "%.0f", s / NR }' "$run_dir/client-memory")"
    done
}

upgrades() { grep -c '^up ' "$1" || true; }
all_upgraded() { [ "$(upgrades "$1")" -ge "$2" ]; }

# The kernel's listen-queue counters (whole machine): overflows and drops.
listen_counters() {
    awk '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) n[$i] = i; h = 1 }
                     else print $n["ListenOverflows"], $n["ListenDrops"] }' /proc/net/netstat
}

# ---- One run -------------------------------------------------------------------------------

fill_batch=100

start_clients() {
    local log=$1 dir=$2 i
    mkdir -p "$dir"
    for ((i = 1; i <= clients; i++)); do
        local name
        printf -v name 'dev%05d' "$i"
        "$client" -server "wss://127.0.0.1:$port/ws" -name "$name" -printer "$name" -token fleet \
            </dev/null >"$dir/$name.log" 2>&1 &
        client_pids+=($!)
        # In batches, each one connected before the next starts: every client's first attempt
        # succeeds, so all of them share the same back-off schedule when the cut comes.
        if ((i % fill_batch == 0 || i == clients)); then
            wait_for "$i clients to connect (see $dir)" 60 all_upgraded "$log" "$i"
        fi
    done
}

start_capture() {
    local file=$1
    tcpdump -i lo -n -s 96 --immediate-mode -U -B 8192 -w "$file" \
        "tcp and ((dst port $port and (tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn or tcp[tcpflags] & (tcp-fin|tcp-rst|tcp-push) != 0)) or (src port $port and tcp[tcpflags] & (tcp-fin|tcp-rst) != 0))" \
        2>"$file.err" &
    capture_pid=$!
    wait_for "tcpdump to start (see $file.err)" 10 grep -q 'listening on' "$file.err"
}

# Figures of the run under way, one KEY=VALUE a line in $run_dir/result.
run_dir=""
put() { printf '%s=%s\n' "$1" "$2" >>"$run_dir/result"; }
# (B - A) * SCALE / DIV, with DIGITS decimals.
delta() { awk -v a="$1" -v b="$2" -v s="$3" -v n="$4" -v f="%.$5f" 'BEGIN { printf f, (b - a) * s / n }'; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# Runs one cut and herd with certificate KIND; its figures go to $work/run-TAG/result.
run_once() {
    local kind=$1 tag=$2
    run_dir=$work/run-$tag
    mkdir -p "$run_dir"
    put kind "$kind"
    # The machine may be shared: what else ran shows in the load before the run.
    put load_before "$(cut -d' ' -f1 /proc/loadavg)"
    note "run $tag: $clients clients, $kind certificate, cut $cut s"

    # The fleet connects to a fresh server.
    write_front_config "$kind"
    start_backend "$run_dir/backend-fill.log"
    start_front "$kind"
    # A fresh front's own start, so that the restarted one's can be told from the herd: the
    # herd may reach it before its workers can be looked at.
    local front_idle front_start_cpu backend_idle t0=$EPOCHREALTIME
    front_idle=$(rss_kb "${front_workers[@]}")
    front_start_cpu=$(cpu_seconds "${front_workers[@]}")
    backend_idle=$(rss_kb "$backend_pid")
    start_clients "$run_dir/backend-fill.log" "$run_dir/clients"
    put fill_seconds "$(since "$t0")"
    note "run $tag: all $clients connected in $(since "$t0") s"
    local early
    early=$(grep -l 'disconnected' "$run_dir"/clients/*.log | wc -l || true)
    put early "$early"
    [ "$early" = 0 ] || note "run $tag: $early clients failed an attempt before the cut: their back-off is out of step"

    # The idle fleet: the server's memory per link, the client's per instance.
    put front_link_fill "$(delta "$front_idle" "$(rss_kb "${front_workers[@]}")" 1 "$clients" 1)"
    put backend_link_fill "$(delta "$backend_idle" "$(rss_kb "$backend_pid")" 1 "$clients" 1)"
    client_memory
    local client_cpu0
    client_cpu0=$(cpu_ms_fine "${client_pids[@]}")
    put client_start_ms "$(delta 0 "$client_cpu0" 1 "$clients" 1)"

    # The cut: nginx and the backend stop; the clients' attempts meet a closed port.
    start_capture "$run_dir/capture.pcap"
    local counters0 t_cut
    counters0=$(listen_counters)
    t_cut=$EPOCHREALTIME
    stop_front
    stop_backend
    note "run $tag: server down; back in $cut s"
    sleep "$(awk -v c="$t_cut" -v now="$EPOCHREALTIME" -v d="$cut" 'BEGIN { s = c + d - now; printf "%.3f", (s > 0 ? s : 0) }')"

    # The server comes back and takes the herd.
    start_backend "$run_dir/backend-herd.log"
    local backend_cpu0 backend_back
    backend_cpu0=$(cpu_seconds "$backend_pid")
    backend_back=$(rss_kb "$backend_pid")
    local t_back=$EPOCHREALTIME
    start_front "$kind"
    /usr/bin/python3 "$here/fleet_queue.py" "$port" "$run_dir/queue" </dev/null &
    queue_pid=$!
    note "run $tag: server back; waiting for the fleet"
    # Two retry periods at the longest delay, and the SYN retries of a full listen queue.
    wait_for "all $clients clients to come back (see $run_dir/clients)" $((2 * 16 + 30)) \
        all_upgraded "$run_dir/backend-herd.log" "$clients"
    put front_cpu "$(delta "$front_start_cpu" "$(cpu_seconds "${front_workers[@]}")" 1 1 2)"
    put backend_cpu "$(delta "$backend_cpu0" "$(cpu_seconds "$backend_pid")" 1 1 2)"
    put front_link_herd "$(delta "$front_idle" "$(rss_kb "${front_workers[@]}")" 1 "$clients" 1)"
    put backend_link_herd "$(delta "$backend_back" "$(rss_kb "$backend_pid")" 1 "$clients" 1)"
    put client_cpu_ms "$(delta "$client_cpu0" "$(cpu_ms_fine "${client_pids[@]}")" 1 "$clients" 1)"
    local o0 d0 o1 d1
    read -r o0 d0 <<<"$counters0"
    read -r o1 d1 <<<"$(listen_counters)"
    put overflows $((o1 - o0))
    put drops $((d1 - d0))

    stop_queue_watch
    stop_capture
    stop_clients
    stop_front
    stop_backend
    put front_errors "$(grep -c -E '\[(error|crit|alert|emerg)\]' "$work/front/error.log" || true)"
    mv "$work/front/error.log" "$run_dir/front-error.log"
    put capture_dropped "$(sed -n 's/^\([0-9]*\) packets\{0,1\} dropped by kernel.*/\1/p' "$run_dir/capture.pcap.err")"
    analyse_capture "$t_cut" "$t_back"
    analyse_client_logs
    print_run "$tag"
}

# ---- Analysis ------------------------------------------------------------------------------

# From the capture: the cut (the front's first FIN or RST), the attempts while the server is
# down in waves, the herd's arrivals; from the backend's log, the completed upgrades. Writes
# plot data (seconds since the cut; ms since the first arrival) beside the run's figures.
analyse_capture() {
    local t_cut=$1 t_back=$2
    tcpdump -r "$run_dir/capture.pcap" -tt -n 2>/dev/null |
        awk -v port="$port" '
            { split($3, s, "."); split($5, d, "."); sub(/:$/, "", d[5]) }
            d[5] == port && $7 == "[S],"  { print $1, "S", s[5]; next }
            d[5] == port && $7 ~ /[FRP]/  { print $1, "C", s[5]; next }
            s[5] == port && $7 ~ /R/      { print $1, "R", d[5]; next }
            s[5] == port && $7 ~ /F/      { print $1, "F", d[5] }' >"$run_dir/packets"
    awk '$1 == "up" { print $2 }' "$run_dir/backend-herd.log" | sort -n >"$run_dir/ups"
    awk -v tcut="$t_cut" -v tback="$t_back" -v dir="$run_dir" '
        FILENAME == ARGV[1] {
            if (($2 == "F" || $2 == "R") && cut == "" && $1 >= tcut) cut = $1
            # A client'"'"'s first word after the cut (its close_notify, FIN or RST): it has seen it.
            if ($2 == "C") { if ($1 < tback && !closed[$3]++) noticed[++nc] = $1; next }
            if ($2 == "S") {
                # One attempt, one source port: a SYN sent again from the same port within
                # a wave (or within the herd) is the kernel retrying, not the client.
                if ($1 < tback) {
                    if (nd && $1 - down[nd] > 0.5) wave++
                    if (seen[wave, $3]++) { down_retries++; next }
                    down[++nd] = $1
                    asked[$3] = 1
                } else { syn[++ns] = $1; port[ns] = $3 }
            }
            if ($2 == "R" && $1 < tback && ($3 in asked)) { refused++; delete asked[$3] }
            # The front starts after tback: an attempt just before it listens is still refused.
            if ($2 == "R" && $1 >= tback) late_refused[$3] = 1
            next
        }
        FILENAME == ARGV[2] { up[++nu] = $1; next }
        $1 == "peak" { printf "queue_peak=%d\n", $2; next }
        { queue[++nq] = $0 }
        END {
            if (cut == "") cut = tcut
            # When the clients saw the cut: median and last close after the front'"'"'s first FIN.
            if (nc) printf "noticed=%d\nnoticed_median_ms=%.0f\nnoticed_last_ms=%.0f\n", nc,
                           (noticed[int((nc + 1) / 2)] - cut) * 1000, (noticed[nc] - cut) * 1000
            printf "down_attempts=%d\ndown_retries=%d\nrefused=%d\nback_at=%.3f\n", nd + late, down_retries, refused + late, tback - cut
            # A wave: attempts less than half a second apart. "offset:count:spread_ms" each.
            waves = ""
            for (i = 1; i <= nd; i++) {
                if (i == 1 || down[i] - down[i - 1] > 0.5) {
                    if (i > 1) waves = waves sprintf("%.3f:%d:%.0f ", first - cut, count, (last - first) * 1000)
                    first = down[i]; count = 0
                }
                last = down[i]; count++
                printf "%.6f\n", down[i] - cut > (dir "/plot-syn")
            }
            if (nd) waves = waves sprintf("%.3f:%d:%.0f", first - cut, count, (last - first) * 1000)
            printf "waves=%s\n", waves
            for (i = 1; i <= ns; i++) {
                if (port[i] in late_refused) { late++; continue }
                herd[++nh] = syn[i]
                if (seen["herd", port[i]]++) retries++
            }
            h0 = nh ? herd[1] : cut
            for (i = 1; i <= nh; i++) {
                dt = herd[i] - h0
                if (dt <= 0.010) w10++
                if (dt <= 0.100) w100++
                if (dt <= 1.0) w1000++
                printf "%.6f\n", herd[i] - cut > (dir "/plot-syn")
                printf "%.3f\n", dt * 1000 > (dir "/plot-arrive")
            }
            printf "herd_at=%s\nherd_syns=%d\nherd_retries=%d\n", nh ? sprintf("%.3f", h0 - cut) : "-", nh, retries
            printf "within_10ms=%d\nwithin_100ms=%d\nwithin_1s=%d\n", w10, w100, w1000
            for (i = 1; i <= nu; i++) {
                dt = up[i] - h0
                if (dt <= 0.100) u100++
                if (dt <= 1.0) u1000++
                printf "%.6f %.3f\n", up[i] - cut, dt * 1000 > (dir "/plot-up")
            }
            for (i = 1; i <= nq; i++) {
                split(queue[i], q, " ")
                printf "%.3f %d\n", (q[1] - h0) * 1000, q[2] > (dir "/plot-queue")
            }
            printf "upgrades=%d\nup_within_100ms=%d\nup_within_1s=%d\nlast_up_ms=%s\n",
                   nu, u100, u1000, nu ? sprintf("%.0f", (up[nu] - h0) * 1000) : "-"
        }' "$run_dir/packets" "$run_dir/ups" "$run_dir/queue" >>"$run_dir/result"
}

# What the clients logged: who did not connect again, every "disconnected" text with its count.
analyse_client_logs() {
    put clients_not_back "$(grep -c 'connected to' "$run_dir"/clients/*.log | awk -F: '$2 < 2 { n++ } END { print n + 0 }')"
    grep -h ' disconnected: ' "$run_dir"/clients/*.log | sed 's/^.*\] disconnected: //' |
        sort | uniq -c | sort -rn >"$run_dir/disconnects" || true
    # Each client's own schedule, whatever the crowd on this machine did to the waves: the
    # seconds between its log lines from the cut (its first "disconnected") until it was back.
    awk 'FNR == 1 { if (seq != "") print seq; seq = ""; on = 0 }
         { split($2, hms, ":"); t = hms[1] * 3600 + hms[2] * 60 + hms[3] }
         on == 1 && (/ disconnected: / || / connected to /) {
             d = t - last; if (d < 0) d += 86400
             seq = seq (seq == "" ? "" : " ") d; last = t
             if (/ connected to /) on = 2
         }
         on == 0 && / disconnected: / { on = 1; last = t }
         END { if (seq != "") print seq }' "$run_dir"/clients/*.log |
        sort | uniq -c | sort -rn >"$run_dir/schedules"
}

# ---- Report --------------------------------------------------------------------------------

# Loads the figures of run TAG into the associative array R.
declare -A R
load_run() {
    local key value
    R=()
    while IFS='=' read -r key value; do R[$key]=$value; done <"$work/run-$1/result"
}

print_run() {
    local tag=$1 w at count spread
    load_run "$tag"
    echo
    echo "== run $tag: $clients clients, ${R[kind]} certificate, server down $cut s"
    echo "all connected at start in ${R[fill_seconds]} s (batches of $fill_batch); load average before the run ${R[load_before]}"
    echo "the cut: ${R[noticed]:-0} clients answered it (closed their end), half within ${R[noticed_median_ms]:--} ms of the front's" \
        "first FIN, the last after ${R[noticed_last_ms]:--} ms"
    echo "attempts while down: ${R[down_attempts]} (${R[refused]} refused, ${R[down_retries]} SYNs sent again);" \
        "the server back ${R[back_at]} s after the cut; waves, from the cut:"
    for w in ${R[waves]}; do
        IFS=: read -r at count spread <<<"$w"
        printf '  at %7.3f s: %5d attempts within %5d ms\n' "$at" "$count" "$spread"
    done
    echo "herd: first arrival ${R[herd_at]} s after the cut; ${R[herd_syns]} SYNs (${R[herd_retries]} retried)"
    echo "  arrivals within 10 ms of the first: ${R[within_10ms]}, within 100 ms: ${R[within_100ms]}, within 1 s: ${R[within_1s]}"
    echo "  upgrades completed: ${R[upgrades]}; within 100 ms of the first arrival: ${R[up_within_100ms]}," \
        "within 1 s: ${R[up_within_1s]}; the last after ${R[last_up_ms]} ms"
    echo "  accept queue: at most ${R[queue_peak]} waiting (backlog $backlog, somaxconn $(cat /proc/sys/net/core/somaxconn)); the kernel's counters" \
        "(whole machine): ${R[overflows]} overflows, ${R[drops]} drops"
    echo "server CPU to take the fleet back: front (nginx, $workers workers) ${R[front_cpu]} s, backend ${R[backend_cpu]} s"
    echo "server memory per idle link: front ${R[front_link_herd]} KB (first fill: ${R[front_link_fill]})," \
        "backend ${R[backend_link_herd]} KB (first fill: ${R[backend_link_fill]})"
    echo "client per instance: Rss ${R[client_rss]} KB (mean ${R[client_rss_mean]}), private ${R[client_private]} KB" \
        "(mean ${R[client_private_mean]}); CPU to start and connect ${R[client_start_ms]} ms, per return ${R[client_cpu_ms]} ms"
    echo "clients not back: ${R[clients_not_back]}; with a failed attempt before the cut: ${R[early]};" \
        "nginx errors: ${R[front_errors]}; packets the capture lost: ${R[capture_dropped]:-?}"
    echo "each client's schedule, seconds between its log lines from the cut until back (clients, seconds):"
    head -n 4 "$run_dir/schedules" | sed 's/^/  /'
    [ "$(wc -l <"$run_dir/schedules")" -le 4 ] || echo "  ... $(($(wc -l <"$run_dir/schedules") - 4)) other schedules"
    echo "the clients' disconnect reasons (count, text):"
    sed 's/^/  /' "$run_dir/disconnects"
}

print_summary() {
    local tag format='%-8s %8s %7s %7s %7s %9s %9s %9s %9s %8s %8s\n'
    echo
    echo "== summary: $clients clients, server down $cut s, backlog $backlog, $workers nginx workers"
    # shellcheck disable=SC2059
    printf "$format" run herd_at '<=10ms' '<=100ms' '<=1s' front_cpu back_cpu front_KB back_KB rss_KB priv_KB
    for tag in "${tags[@]}"; do
        load_run "$tag"
        # shellcheck disable=SC2059
        printf "$format" "$tag" "${R[herd_at]}" "${R[within_10ms]}" "${R[within_100ms]}" "${R[within_1s]}" \
            "${R[front_cpu]}" "${R[backend_cpu]}" "${R[front_link_herd]}" "${R[backend_link_herd]}" \
            "${R[client_rss]}" "${R[client_private]}"
    done
    echo "herd_at: first arrival, seconds after the cut; <=: arrivals within that time of the first;"
    echo "*_cpu: server CPU seconds for the whole herd; *_KB: server memory per idle link, client memory per instance"
}

# One row per run: the whole timeline (attempts and upgrades per 100 ms since the cut) and the
# herd itself (arrivals and completed upgrades, cumulative, in ms since the first arrival).
make_plot() {
    local gp=$work/plot.gp rows=${#tags[@]}
    {
        echo "set terminal png size 1400,$((320 * rows)) font ',10'"
        echo "set output '$plot'"
        echo "set multiplot layout $rows,2"
        echo "bin(x) = 0.1 * floor(x / 0.1)"
        echo "set key top left"
        local tag
        for tag in "${tags[@]}"; do
            local d=$work/run-$tag k
            load_run "$tag"
            k=${R[kind]}
            echo "set title 'run $tag ($k, $clients clients): attempts and upgrades per 100 ms'"
            echo "set xlabel 'seconds since the server was cut'; set ylabel 'per 100 ms'; set logscale y; set yrange [0.8:*]"
            echo "set style fill solid 0.6; set boxwidth 0.1 absolute"
            echo "set xrange [-0.5:${R[herd_at]} + ${R[last_up_ms]} / 1000.0 + 1]"
            echo "set arrow 1 from ${R[back_at]}, graph 0 to ${R[back_at]}, graph 1 nohead dt 2"
            echo "set label 1 'server back' at ${R[back_at]}, graph 0.95 offset 0.5,0"
            echo "plot '$d/plot-syn' using (bin(\$1)):(1) smooth frequency with boxes title 'SYNs to the front', \\"
            echo "     '$d/plot-up' using (bin(\$1)):(1) smooth frequency with impulses lw 3 title 'completed upgrades'"
            echo "unset logscale y; unset arrow 1; unset label 1; set yrange [0:*]; set xrange [0:*]"
            echo "set title 'run $tag ($k): the herd, cumulative'"
            echo "set xlabel 'ms since the first arrival'; set ylabel 'devices'"
            echo "plot '$d/plot-arrive' using 1:(1) smooth cumulative with lines lw 2 title 'arrivals (SYNs)', \\"
            echo "     '$d/plot-up' using 2:(1) smooth cumulative with lines lw 2 title 'completed upgrades'$(
                [ -s "$d/plot-queue" ] && printf '%s' ", '$d/plot-queue' using 1:2 with impulses title 'accept queue'")"
        done
        echo "unset multiplot"
    } >"$gp"
    gnuplot "$gp"
}

main() {
    parse_options "$@"
    check_tools
    check_ports
    check_descriptors
    check_memory
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    trap 'exit 141' PIPE
    work=$(mktemp -d /tmp/fleet.XXXXXX)
    chmod 755 "$work"
    export SSL_CERT_FILE=$work/ca.pem
    unset SSL_CERT_DIR HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy
    make_certificates
    local started=$SECONDS r kind
    tags=()
    for ((r = 1; r <= runs; r++)); do
        for kind in "${kinds[@]}"; do
            run_once "$kind" "$kind-$r"
            tags+=("$kind-$r")
        done
    done
    print_summary
    if [ -n "$plot" ]; then
        make_plot
        echo "plot: $(cd "$(dirname "$plot")" && pwd)/$(basename "$plot")"
    fi
    echo "took $((SECONDS - started)) s"
}

main "$@"
