#!/usr/bin/env python3
"""Destination for the bridge benchmark. Each connection sends one line:
  D n   the server sends n bytes, then closes
  U n   the server reads n bytes, answers "k", then closes
  E     the server answers "k" and closes (connection rate)
  H     the server answers "h" and holds the connection until the peer closes
"""
import asyncio
import sys

CHUNK = bytes(1 << 20)


async def handle(reader, writer):
    try:
        line = (await reader.readline()).split()
        if not line:
            return
        cmd = line[0]
        if cmd == b"D":
            left = int(line[1])
            while left > 0:
                piece = CHUNK[: min(left, len(CHUNK))]
                writer.write(piece)
                await writer.drain()
                left -= len(piece)
        elif cmd == b"U":
            left = int(line[1])
            while left > 0:
                data = await reader.read(min(left, 1 << 20))
                if not data:
                    return
                left -= len(data)
            writer.write(b"k")
            await writer.drain()
        elif cmd == b"E":
            writer.write(b"k")
            await writer.drain()
        elif cmd == b"H":
            writer.write(b"h")
            await writer.drain()
            await reader.read()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def main():
    host, port = sys.argv[1].rsplit(":", 1)
    server = await asyncio.start_server(handle, host, int(port), backlog=4096)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
