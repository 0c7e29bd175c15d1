#!/usr/bin/python3
"""Follows the accept queue of the listener on 127.0.0.1:PORT for the fleet bench.

Usage: fleet_queue.py PORT OUTFILE [INTERVAL_MS]

Every INTERVAL_MS (default 5) it reads the listener's line of /proc/net/tcp, where a listening
socket's rx_queue is the number of connections the kernel has set up that the server has not
accepted yet. Until SIGTERM or SIGINT; then it writes "peak N" and one "SECONDS LENGTH" line per sample with a queue to OUTFILE.
"""
import signal
import sys
import time


def main():
    port = int(sys.argv[1])
    out = sys.argv[2]
    interval = (float(sys.argv[3]) if len(sys.argv) > 3 else 5.0) / 1000
    local = "0100007F:%04X" % port
    running = True

    def stop(*_):
        nonlocal running
        running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    peak, samples = 0, []
    while running:
        # Listeners come first in the table: the read stops long before the links.
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                fields = line.split()
                if fields[3] != "0A":
                    break
                if fields[1] == local:
                    rx = int(fields[4].split(":")[1], 16)
                    if rx:
                        samples.append((time.time(), rx))
                        peak = max(peak, rx)
                    break
        time.sleep(interval)
    with open(out, "w") as f:
        f.write(f"peak {peak}\n")
        for t, n in samples:
            f.write(f"{t:.6f} {n}\n")


if __name__ == "__main__":
    main()
