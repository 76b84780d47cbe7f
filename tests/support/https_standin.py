#!/usr/bin/env python3
"""A local HTTPS server that stands in for the cover-art services in tests.

Usage: https_standin.py DIR [plain]

Makes a throw-away certificate authority and a server certificate for 127.0.0.1 in DIR
(DIR/ca.pem is the CA to trust), listens on a free loopback port and writes that port to
DIR/port once it serves. Replies come from DIR/routes.json, read again on every request:

  {"/mb/ws/2/release": [{"status": 503}, {"status": 200, "body": "{...}"}], "/caa/*": [...]}

A key is the request target with its query, or its path alone, or a prefix ending in "*"
(the longest wins). The n-th request to a key gets the n-th reply, the last one repeating.
A reply may hold: status (200), body (text), body_file (bytes of a file), body_size (that
many bytes of filler), delay (seconds before answering), location (a Location header),
no_length (no Content-Length: the body ends when the connection closes), chunked (sent in
chunks of 64 KiB with Transfer-Encoding: chunked).
Every request is appended to DIR/requests.jsonl as {"target", "time", "user_agent", "accept"}.
With "plain" the same server speaks plain HTTP (no TLS) for the http:// cases.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

DIR = sys.argv[1]
LOCK = threading.Lock()
COUNTS = {}


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, cwd=DIR, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates():
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ca.key")
    openssl("req", "-x509", "-new", "-key", "ca.key", "-days", "2", "-subj", "/CN=Stand-in Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-out", "ca.pem")
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "server.key")
    openssl("req", "-new", "-key", "server.key", "-subj", "/CN=127.0.0.1", "-out", "server.csr")
    with open(os.path.join(DIR, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem")


def routes():
    try:
        with open(os.path.join(DIR, "routes.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def match(table, target):
    if target in table:
        return target
    path = target.split("?", 1)[0]
    if path in table:
        return path
    best = None
    for key in table:
        if key.endswith("*") and target.startswith(key[:-1]) and (best is None or len(key) > len(best)):
            best = key
    return best


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOCK:
            with open(os.path.join(DIR, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"target": self.path, "time": time.monotonic(),
                                    "user_agent": self.headers.get("User-Agent", ""),
                                    "accept": self.headers.get("Accept", "")}) + "\n")
            table = routes()
            key = match(table, self.path)
            replies = table.get(key) if key else None
            if replies:
                n = COUNTS.get(key, 0)
                COUNTS[key] = n + 1
                reply = replies[min(n, len(replies) - 1)]
            else:
                reply = {"status": 404, "body": "not found"}
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if "body_file" in reply:
            with open(reply["body_file"], "rb") as f:
                body = f.read()
        elif "body_size" in reply:
            body = b"x" * int(reply["body_size"])
        else:
            body = reply.get("body", "").encode()
        try:
            self.send_response(int(reply.get("status", 200)))
            if "location" in reply:
                self.send_header("Location", reply["location"])
            if reply.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for at in range(0, len(body), 65536):
                    part = body[at:at + 65536]
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
                return
            if reply.get("no_length"):
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def main():
    make_certificates()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(DIR, "server.pem"), os.path.join(DIR, "server.key"))
    if sys.argv[2:3] != ["plain"]:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(DIR, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
