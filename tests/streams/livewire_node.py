#!/usr/bin/env python3
"""A fake Livewire node for the discovery tests, run inside a network namespace the test made.

Options: --address A serves the routing protocol on A only (so that two nodes can share a
namespace); --no-routing serves no routing protocol at all.

It multicasts its advertisement to 239.192.255.3:4001 (every few seconds, and in answer to every
advertisement query heard on ports 4000 and 4001) and serves the routing protocol on TCP 93.
The test drives it through standard input, one command a line, one answer line each:

  advert JSON   the advertisement: {"inip": "10.1.1.2", "name": "Studio 1", "hwid": 26,
                "advv": 2, "nums": 1, "every": 1.0, "sources": [{"psid": 101,
                "fsid": "239.192.0.101", "fast": 4, "name": "Mic 1"}]}; "every" 0 sends it only
                in answer to a query; a source without "fsid", "fast" or "name" leaves the field out
  reply JSON    the lines of the routing reply (each sent with CR LF); the connection stays open
  trickle       routing clients get one byte every 200 ms from now on, and never an end
  count         answers "queries Q connections C"
  quit
"""

import argparse
import json
import selectors
import socket
import struct
import sys
import time

GROUP = "239.192.255.3"


def field(tag, kind, value):
    head = tag.encode("ascii") + bytes([kind])
    if kind == 1:
        return head + struct.pack(">I", value)
    if kind == 7:
        return head + struct.pack(">B", value)
    if kind == 8:
        return head + struct.pack(">H", value)
    if kind in (3, 6):
        return head + struct.pack(">H", len(value)) + value
    raise ValueError(kind)


def block(fields):
    return b"NEST" + struct.pack(">H", len(fields)) + b"".join(fields)


def ipv4(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def advertisement(wanted, sequence):
    term = [field("INIP", 1, ipv4(wanted["inip"]))]
    if "hwid" in wanted:
        term.append(field("HWID", 8, wanted["hwid"]))
    if "advv" in wanted:
        term.append(field("ADVV", 1, wanted["advv"]))
    term.append(field("NUMS", 8, wanted.get("nums", len(wanted.get("sources", [])))))
    if "name" in wanted:
        term.append(field("ATRN", 3, wanted["name"].encode("latin-1")))
    top = [field("ADVT", 7, wanted.get("advt", 1)), field("TERM", 6, block(term))]
    for i, src in enumerate(wanted.get("sources", []), start=1):
        fields = [field("PSID", 1, src["psid"])]
        if "fsid" in src:
            fields.append(field("FSID", 1, ipv4(src["fsid"])))
        if "fast" in src:
            fields.append(field("FAST", 7, src["fast"]))
        if "name" in src:
            fields.append(field("PSNM", 3, src["name"].encode("latin-1")))
        top.append(field("S%03d" % i, 6, block(fields)))
    header = bytes([3, 0, 2, 7]) + struct.pack(">I", sequence) + bytes(8)
    return header + block(top)


def is_query(data):
    return len(data) >= 28 and data[:4] == bytes([3, 0, 2, 7]) and data[16:20] == b"READ" and data[22:26] == b"ADVD"


class Node:
    def __init__(self, address, routing):
        self.sel = selectors.DefaultSelector()
        self.advert = None
        self.reply = []
        self.trickle = False
        self.queries = 0
        self.connections = 0
        self.sequence = 1
        self.next_advert = 0.0
        self.clients = {}  # socket -> {"got": bytes, "out": bytes, "next": time or None}
        self.stdin_buffer = b""

        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        for port in (4000, 4001):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("", port))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton(GROUP) + socket.inet_aton("0.0.0.0"))
            self.sel.register(s, selectors.EVENT_READ, "udp")
        if routing:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind((address, 93))
            self.listener.listen(16)
            self.sel.register(self.listener, selectors.EVENT_READ, "accept")
        self.sel.register(sys.stdin.buffer, selectors.EVENT_READ, "stdin")

    def send_advert(self):
        if self.advert is None:
            return
        self.sender.sendto(advertisement(self.advert, self.sequence), (GROUP, 4001))
        self.sequence += 1

    def answer(self, line):
        word, _, rest = line.partition(" ")
        if word == "advert":
            self.advert = json.loads(rest)
            self.next_advert = 0.0
            return "ok"
        if word == "reply":
            self.reply = json.loads(rest)
            return "ok"
        if word == "trickle":
            self.trickle = True
            return "ok"
        if word == "count":
            return "queries %d connections %d" % (self.queries, self.connections)
        if word == "quit":
            sys.exit(0)
        return "unknown"

    def drop(self, client):
        self.sel.unregister(client)
        del self.clients[client]
        client.close()

    def client_event(self, client):
        state = self.clients[client]
        try:
            data = client.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.drop(client)
            return
        state["got"] += data
        if not self.trickle and state["out"] is None and b"DST\r\n" in state["got"]:
            state["out"] = b"".join(l.encode("utf-8", "surrogateescape") + b"\r\n" for l in self.reply)
            try:
                client.sendall(state["out"])
            except OSError:
                self.drop(client)

    def tick(self, now):
        if self.advert is not None and self.advert.get("every", 1.0) > 0 and now >= self.next_advert:
            self.send_advert()
            self.next_advert = now + self.advert.get("every", 1.0)
        for client, state in list(self.clients.items()):
            if state["next"] is not None and now >= state["next"]:
                text = state["trickle"]
                try:
                    client.send(text[:1])
                except OSError:
                    self.drop(client)
                    continue
                state["trickle"] = text[1:] + text[:1]
                state["next"] = now + 0.2

    def run(self):
        while True:
            for key, _ in self.sel.select(timeout=0.05):
                kind = key.data
                if kind == "udp":
                    data, _ = key.fileobj.recvfrom(65536)
                    if is_query(data):
                        self.queries += 1
                        self.send_advert()
                elif kind == "accept":
                    client, _ = self.listener.accept()
                    self.connections += 1
                    self.clients[client] = {"got": b"", "out": None, "next": None,
                                            "trickle": b"VER LWRP:1.4 DEVN:\"Slow\"\r\nDST 1 ADDR:\"239.192.0.1\"\r\n"}
                    if self.trickle:
                        self.clients[client]["next"] = time.monotonic()
                    self.sel.register(client, selectors.EVENT_READ, "client")
                elif kind == "client":
                    self.client_event(key.fileobj)
                elif kind == "stdin":
                    chunk = sys.stdin.buffer.read1(65536)
                    if not chunk:
                        return
                    self.stdin_buffer += chunk
                    while b"\n" in self.stdin_buffer:
                        line, self.stdin_buffer = self.stdin_buffer.split(b"\n", 1)
                        sys.stdout.write(self.answer(line.decode("utf-8").strip()) + "\n")
                        sys.stdout.flush()
            self.tick(time.monotonic())


if __name__ == "__main__":
    options = argparse.ArgumentParser()
    options.add_argument("--address", default="")
    options.add_argument("--no-routing", action="store_true")
    args = options.parse_args()
    Node(args.address, not args.no_routing).run()
