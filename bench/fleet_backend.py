#!/usr/bin/python3
"""The WebSocket backend behind the fleet bench's TLS front: holds every link open, idle.

Usage: fleet_backend.py PORT LOGFILE [BACKLOG]

Listens on 127.0.0.1:PORT. For every link it writes "up SECONDS" once the upgrade is answered
and "down SECONDS" when the link ends (wall-clock seconds, microseconds), one line each, so the
bench can count completed upgrades and place them in time. It sends nothing: a push server's
idle link is what the bench sizes. It writes "ready" to LOGFILE once it listens.
"""
import asyncio
import signal
import sys
import time

import websockets


def main():
    port = int(sys.argv[1])
    log = open(sys.argv[2], "a", buffering=1)
    # The front opens one upstream link per device at once in a herd: the default backlog of
    # 100 would drop most of them for a SYN retry a second later.
    backlog = int(sys.argv[3]) if len(sys.argv) > 3 else 4096

    async def handler(ws, path=None):
        log.write(f"up {time.time():.6f}\n")
        try:
            await ws.wait_closed()
        finally:
            log.write(f"down {time.time():.6f}\n")

    async def serve():
        stop = asyncio.get_running_loop().create_future()
        for sig in (signal.SIGTERM, signal.SIGINT):
            asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
        # No pings of its own: the links stay idle, as the bench measures them; the devices'
        # TCP keep-alive watches the path.
        async with websockets.serve(handler, "127.0.0.1", port, backlog=backlog, ping_interval=None):
            log.write("ready\n")
            await stop

    asyncio.run(serve())


if __name__ == "__main__":
    main()
