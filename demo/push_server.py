#!/usr/bin/python3
"""A small push server for printer-client: the demo's server and a real peer for the tests.

It accepts WebSocket links on PATH, checks that the link names its device (restaurant, branch,
printer and a token or branch API key in the query), and pushes kitchen orders as JSON text.
"""
import argparse
import asyncio
import itertools
import json
import signal
import sys
from urllib.parse import parse_qs, urlsplit

import websockets

ORDERS = [
    {"table": 4, "items": [{"dish": "margherita", "qty": 2}, {"dish": "tiramisu", "qty": 1}]},
    {"table": 9, "items": [{"dish": "ramen", "qty": 1, "note": "no egg"}]},
    {"table": 2, "items": [{"dish": "caesar salad", "qty": 3}]},
    {"table": 7, "items": [{"dish": "crème brûlée", "qty": 2}]},
]


def log(text):
    print(f"push-server: {text}", file=sys.stderr, flush=True)


def masked(query):
    """The query as the log shows it: credentials never in the clear."""
    shown = {}
    for key, values in query.items():
        secret = key in ("token", "branch_api_key")
        shown[key] = ["xxxxx" if secret and v else v for v in values]
    return shown


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8085)
    p.add_argument("--path", default="/ws")
    p.add_argument("--interval", type=float, default=2.0, help="seconds between orders")
    p.add_argument("--messages", type=int, default=0, help="orders per link, 0 for no end")
    p.add_argument("--close-code", type=int, default=1000)
    p.add_argument("--close-reason", default="")
    p.add_argument("--fragment", action="store_true", help="send each order in three frames")
    p.add_argument("--ping", action="store_true", help="ping before each order")
    p.add_argument("--compression", action="store_true", help="offer permessage-deflate")
    args = p.parse_args()

    async def check(path, headers):
        parts = urlsplit(path)
        query = parse_qs(parts.query, keep_blank_values=True)
        if parts.path != args.path:
            return 404, [], b"no such path\n"
        if "printer_id" not in query or not ("token" in query or "branch_api_key" in query):
            log(f"refused a link without identity: {masked(query)}")
            return 403, [], b"identify the device\n"
        log(f"link from {masked(query)}")
        return None

    async def push(ws, path=None):
        try:
            await push_orders(ws)
        except websockets.ConnectionClosed as e:
            # Clients close the link without a close frame when they stop.
            log(f"link closed: {e}")

    async def push_orders(ws):
        for n in itertools.count(1):
            if args.messages and n > args.messages:
                break
            order = dict(ORDERS[(n - 1) % len(ORDERS)], order=n)
            text = json.dumps(order, ensure_ascii=False)
            if args.ping:
                # One payload per ping: a second ping with the payload of one still waiting
                # for its pong is refused, and a slow client would lose its link over it.
                await ws.ping(f"are you there {n}".encode())
            if args.fragment:
                third = max(1, len(text) // 3)
                await ws.send([text[:third], text[third:2 * third], text[2 * third:]])
            else:
                await ws.send(text)
            await asyncio.sleep(args.interval)
        await ws.close(args.close_code, args.close_reason)

    async def serve():
        stop = asyncio.get_running_loop().create_future()
        for sig in (signal.SIGINT, signal.SIGTERM):
            asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
        compression = "deflate" if args.compression else None
        async with websockets.serve(push, args.host, args.port, process_request=check,
                                    compression=compression, ping_interval=None):
            log(f"listening on {args.host}:{args.port}{args.path}")
            await stop

    asyncio.run(serve())


if __name__ == "__main__":
    main()
