#!/bin/bash
# One end-to-end run of a client built for another architecture: the program runs under its
# user-mode emulator (called explicitly, no binfmt registration needed) against the demo push
# server (native /usr/bin/python3) over loopback, must log "connected to" and at least two
# "message:" lines, and must end on SIGTERM with status 0 and "exiting" as its last line.
#
# Usage: emulated_demo_run.sh EMULATOR CLIENT
set -u

emulator=$1
client=$2
here=$(cd "$(dirname "$0")/.." && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/emulated_demo_run.XXXXXX")
serverPID=
clientPID=
cleanup() {
    # Only the two processes started here, by PID.
    [ -n "$clientPID" ] && kill -KILL "$clientPID" 2>/dev/null
    [ -n "$serverPID" ] && kill -TERM "$serverPID" 2>/dev/null && wait "$serverPID" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- client log"; cat "$scratch/client.log" 2>/dev/null
    echo "--- server log"; cat "$scratch/server.log" 2>/dev/null
    exit 1
}

# waitFor FILE PATTERN COUNT SECONDS: until FILE has COUNT lines matching PATTERN.
waitFor() {
    local deadline=$((SECONDS + $4))
    while [ $SECONDS -lt $deadline ]; do
        [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
        sleep 0.1
    done
    return 1
}

# A free loopback port; the server reports "listening" once it holds it.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 "$here/demo/push_server.py" --host 127.0.0.1 --port "$port" --path /ws --interval 0.2 \
    2>"$scratch/server.log" &
serverPID=$!
waitFor "$scratch/server.log" "listening on 127.0.0.1:$port/ws" 1 20 || fail "the demo server did not start"

url="ws://127.0.0.1:$port/ws"
"$emulator" "$client" -server "$url" -token t0ken -name emulated 2>"$scratch/client.log" &
clientPID=$!
waitFor "$scratch/client.log" "\[emulated\] connected to $url?" 1 60 || fail "no connected line"
waitFor "$scratch/client.log" "\[emulated\] message: {" 2 60 || fail "fewer than two message lines"

kill -TERM "$clientPID"
status=
for _ in $(seq 300); do
    if ! kill -0 "$clientPID" 2>/dev/null; then
        wait "$clientPID"
        status=$?
        break
    fi
    sleep 0.1
done
[ -n "$status" ] || fail "still running 30 s after SIGTERM"
clientPID=

[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
last=$(tail -n 1 "$scratch/client.log")
[[ "$last" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ \[emulated\]\ exiting$ ]] ||
    fail "last line is not the exiting line: $last"
grep -q "t0ken" "$scratch/client.log" && fail "the token shows in the log"

cat "$scratch/client.log"
echo "PASS: $(basename "$client") under $(basename "$emulator"): connected, $(grep -c 'message: ' "$scratch/client.log") messages, status 0 after SIGTERM, exiting last"
