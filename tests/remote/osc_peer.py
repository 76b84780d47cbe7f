#!/usr/bin/python3
"""An OSC controller for the tests, built on liblo (python3-liblo).

    osc_peer.py ask HOST PORT SECONDS PATH [PATH...]
        sends each PATH (no arguments) from its own server port, prints every answer as
        "ADDRESS VALUE..." and then "answers N" after SECONDS.
    osc_peer.py subscribe HOST PORT SECONDS
        sends /subscribe and prints every message it receives, one line each, flushed.
    osc_peer.py broadcast IFACE PORT PATH
        sends PATH as one UDP datagram from source 0.0.0.0 to 255.255.255.255 on IFACE,
        written as a whole Ethernet frame (a socket would put its own address in).
"""
import socket
import struct
import sys
import time

import liblo


def serve(server, seconds):
    count = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if server.recv(20):
            count += 1
    return count


def printer(path, args, types, src):
    print(path, *args, flush=True)


def ask(host, port, seconds, paths):
    server = liblo.Server()
    server.add_method(None, None, printer)
    for p in paths:
        server.send((host, int(port)), p)
    print("answers", serve(server, float(seconds)), flush=True)


def subscribe(host, port, seconds):
    server = liblo.Server()
    server.add_method(None, None, printer)
    server.send((host, int(port)), "/subscribe")
    print("subscribed", flush=True)
    serve(server, float(seconds))


def checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def broadcast(iface, port, path):
    name = path.encode() + b"\0"
    name += b"\0" * (-len(name) % 4)
    payload = name + b",\0\0\0"
    udp = struct.pack("!HHHH", 40000, int(port), 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, b"\0" * 4, b"\xff" * 4)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    with open("/sys/class/net/%s/address" % iface) as f:
        mac = bytes.fromhex(f.read().strip().replace(":", ""))
    frame = b"\xff" * 6 + mac + b"\x08\x00" + ip + udp
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    s.send(frame)
    print("sent", flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "ask":
        ask(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif mode == "subscribe":
        subscribe(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == "broadcast":
        broadcast(sys.argv[2], sys.argv[3], sys.argv[4])
