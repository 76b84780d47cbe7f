#!/usr/bin/env python3
"""A scripted RTSP server for the discovery tests: answers DESCRIBE for named sessions.

    rtsp_peer.py CONFIG.json

CONFIG: {"bind": address, "port": n, "log": path, "sessions": {name: {"mode": m, "sdp": text}}}
Modes, by what the session's two URLs (/by-name/NAME, then /NAME) get:
  good        200 with Content-Length on the first URL; the connection stays open
  redirected  404 on the first URL, 200 on the second
  no_length   200 without Content-Length on the first URL; the connection stays open
  truncated   200 whose Content-Length promises the whole description, half of it sent, closed
  slow        the request is read and never answered; the connection stays open (both URLs)
  trickle     200 with Content-Length, then one byte every 0.2 s (both URLs)
Unknown sessions get 404. Each request line is appended to the log after "ready".
"""
import json
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

config = json.load(open(sys.argv[1]))
sessions = config["sessions"]
log_lock = threading.Lock()


def log(line):
    with log_lock, open(config["log"], "a") as f:
        f.write(line + "\n")


def hold(sock):
    """Keeps the connection open until the client closes it."""
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return
            data += chunk
        request_line = data.split(b"\r\n", 1)[0].decode("latin-1")
        log(request_line)
        parts = request_line.split(" ")
        path = urllib.parse.unquote(urllib.parse.urlsplit(parts[1]).path) if len(parts) > 1 else ""
        by_name = path.startswith("/by-name/")
        name = path[len("/by-name/"):] if by_name else path[1:]
        session = sessions.get(name)
        mode = session["mode"] if session else None
        sdp = (session or {}).get("sdp", "").encode()
        first_only = mode in ("good", "no_length", "truncated")
        if mode is None or (mode == "redirected" and by_name) or (first_only and not by_name):
            sock.sendall(b"RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n")
            return
        header = b"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
        if mode in ("good", "redirected"):
            sock.sendall(header + b"Content-Length: %d\r\n\r\n" % len(sdp) + sdp)
            hold(sock)
        elif mode == "no_length":
            sock.sendall(header + b"\r\n" + sdp)
            hold(sock)
        elif mode == "truncated":
            sock.sendall(header + b"Content-Length: %d\r\n\r\n" % len(sdp) + sdp[: len(sdp) // 2])
        elif mode == "slow":
            hold(sock)
        elif mode == "trickle":
            sock.sendall(header + b"Content-Length: %d\r\n\r\n" % (len(sdp) * 1000))
            try:
                while True:
                    sock.sendall(b" ")
                    time.sleep(0.2)
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 256


server = Server((config["bind"], config["port"]), Handler)
log("ready")
server.serve_forever()
