#!/usr/bin/python3
"""A Control API client on python3-websockets, driven line by line on standard input.

Commands (one per line, fields separated by a single space, the last field may hold spaces):
  open NAME [HOST:]PORT [ORIGIN]   -> "opened NAME" | "refused NAME STATUS" | "failed NAME"
  send NAME TEXT            -> (nothing)
  recv NAME SECONDS         -> "msg NAME TEXT" | "timeout NAME" | "closed NAME CODE"
  ping NAME PAYLOAD         -> "pong NAME" | "closed NAME CODE"
  binary NAME               -> (nothing)
  close NAME                -> "bye NAME"
Every answer is one line on standard output.
"""
import asyncio
import sys

import websockets

peers = {}


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def close_code(ws):
    code = ws.close_code
    return 1006 if code is None else code


async def do_open(name, host, port, origin=None):
    try:
        ws = await websockets.connect(f"ws://{host}:{port}/", origin=origin, ping_interval=None,
                                      close_timeout=2, max_size=None, open_timeout=5)
    except websockets.exceptions.InvalidStatusCode as e:
        say(f"refused {name} {e.status_code}")
        return
    except Exception:
        say(f"failed {name}")
        return
    peers[name] = ws
    say(f"opened {name}")


async def do_recv(name, seconds):
    ws = peers[name]
    try:
        msg = await asyncio.wait_for(ws.recv(), seconds)
        say(f"msg {name} {msg}")
    except asyncio.TimeoutError:
        say(f"timeout {name}")
    except websockets.exceptions.ConnectionClosed:
        say(f"closed {name} {close_code(ws)}")


async def do_ping(name, payload):
    ws = peers[name]
    try:
        waiter = await ws.ping(payload.encode())
        await asyncio.wait_for(waiter, 5)
        say(f"pong {name}")
    except Exception:
        say(f"closed {name} {close_code(ws)}")


async def main():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        parts = line.rstrip("\n").split(" ", 2)
        cmd, name = parts[0], parts[1]
        rest = parts[2] if len(parts) > 2 else ""
        if cmd == "open":
            target, _, origin = rest.partition(" ")
            host, _, port = target.rpartition(":")
            await do_open(name, host or "127.0.0.1", int(port), origin or None)
        elif cmd == "send":
            try:
                await peers[name].send(rest)
            except websockets.exceptions.ConnectionClosed:
                pass
        elif cmd == "recv":
            await do_recv(name, float(rest))
        elif cmd == "ping":
            await do_ping(name, rest)
        elif cmd == "binary":
            await peers[name].send(b"\x01\x02")
        elif cmd == "close":
            ws = peers.pop(name, None)
            if ws:
                await ws.close()
            say(f"bye {name}")


asyncio.run(main())
