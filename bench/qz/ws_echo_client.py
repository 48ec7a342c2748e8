#!/usr/bin/python3
"""Echo client for the websocket benchmark: ws_echo_client.py PORT SIZE COUNT.
Prints the seconds COUNT round trips of SIZE-byte text messages took."""
import asyncio
import sys
import time

import websockets


async def main(port, size, count):
    async with websockets.connect("ws://127.0.0.1:%d/echo" % port, max_size=None, compression=None) as ws:
        payload = "Z" * size
        await ws.send(payload)
        await ws.recv()
        start = time.perf_counter()
        for _ in range(count):
            await ws.send(payload)
            await ws.recv()
        print("%.9f" % (time.perf_counter() - start))


asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])))
