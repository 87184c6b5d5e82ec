#!/usr/bin/python3
"""A WebSocket server for the client's tests, built on the websockets library.

Listens on 127.0.0.1 at a free port and prints that port as its first line. For every
connection it sends the text "path:{request path}", then a hello text carrying the account
callsign "Cs\\"1", pings the client every 0.1 s (a client that stops answering is closed by the
library) and echoes every message back. Runs for at most 60 s.

    ws_server.py [--cert CERT --key KEY]
"""
import argparse
import asyncio
import ssl
import sys

import websockets


async def handler(ws):
    # Older versions of the library keep the path on the connection, newer ones on the request.
    path = ws.path if hasattr(ws, "path") else ws.request.path
    await ws.send("path:" + path)
    await ws.send('{"t":"hello","cs":"Cs\\"1","x":1}')
    async for message in ws:
        await ws.send(message)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, ping_interval=0.1, ping_timeout=0.5,
                                max_size=2 ** 20) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.sleep(60)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
