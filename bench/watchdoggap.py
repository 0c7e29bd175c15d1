#!/usr/bin/python3
"""The longest gap between the client's watchdog beats while it inflates messages of 64 MiB.

A push server on loopback answers the upgrade with permessage-deflate and sends MESSAGES text
messages of 64 MiB each (one letter, deflated to a few dozen KiB), back to back; the client runs
with NOTIFY_SOCKET naming a datagram socket of this script and WATCHDOG_USEC set so that a beat
is due every PERIOD_MS. The longest gap between two beats, from the link's "connected" status
on, is the longest stretch in which the client had no chance to send one.

    bench/watchdoggap.py CLIENT [EMULATOR]       e.g. build/printer-client
                                                 or build-armhf/printer-client /usr/bin/qemu-arm-static
    MESSAGES=1 PERIOD_MS=10 SECONDS=8            (defaults)
"""
import base64
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time
import zlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def deflatedFrame(size):
    """One text frame with RSV1: `size` bytes of one letter, deflated, the sync flush's tail off."""
    z = zlib.compressobj(1, zlib.DEFLATED, -15)
    data = z.compress(b"a" * size) + z.flush(zlib.Z_SYNC_FLUSH)
    data = data[:-4]
    n = len(data)
    if n < 126:
        length = bytes([n])
    elif n < 65536:
        length = bytes([126]) + n.to_bytes(2, "big")
    else:
        length = bytes([127]) + n.to_bytes(8, "big")
    return bytes([0xC1]) + length + data


def serve(listener, frame, messages, hold):
    conn, _ = listener.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        head += conn.recv(4096)
    key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\nSec-WebSocket-Extensions: permessage-deflate; "
                 b"server_no_context_takeover; client_no_context_takeover\r\n\r\n")
    time.sleep(0.5)
    for _ in range(messages):
        conn.sendall(frame)
    time.sleep(hold)
    conn.close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    client, emulator = sys.argv[1], sys.argv[2:]
    messages = int(os.environ.get("MESSAGES", "1"))
    period = int(os.environ.get("PERIOD_MS", "10"))
    seconds = float(os.environ.get("SECONDS", "8"))

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    name = "pc-watchdoggap-%d" % os.getpid()
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind("\0" + name)
    manager.settimeout(0.2)
    threading.Thread(target=serve, args=(listener, deflatedFrame(64 << 20), messages, seconds),
                     daemon=True).start()

    env = dict(os.environ, NOTIFY_SOCKET="@" + name, WATCHDOG_USEC=str(2 * period * 1000))
    env.pop("WATCHDOG_PID", None)
    client = subprocess.Popen(emulator + [client, "-server", "ws://127.0.0.1:%d/ws" % port, "-name", "gap"],
                              env=env, stderr=subprocess.DEVNULL)
    beats, connected, counts = [], None, ""
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                datagram = manager.recv(8192)
            except socket.timeout:
                continue
            now = time.monotonic()
            if datagram == b"WATCHDOG=1":
                beats.append(now)
            elif datagram.startswith(b"STATUS=connected"):
                connected = connected or now
                counts = datagram.decode(errors="replace").rsplit(", ", 2)[-2]
    finally:
        client.terminate()
        client.wait()
    beats = [b for b in beats if connected and b >= connected]
    if len(beats) < 2:
        sys.exit("no beats after the link opened")
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    print("%d beats due every %d ms; the longest gap %.3f s (%s)" % (len(beats), period, max(gaps), counts))


if __name__ == "__main__":
    main()
