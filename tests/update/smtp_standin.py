#!/usr/bin/env python3
"""A mail relay on loopback for the feedback tests: SMTP with implicit TLS and a login.

Usage: smtp_standin.py DIR USER PASSWORD [stall-after-data]

Makes a throw-away CA in DIR (DIR/ca.pem, as tests/support/https_standin.py does), listens
on a free loopback port and writes it to DIR/port. Logins other than USER/PASSWORD are
refused. Every accepted message is saved as DIR/mail-<n>.eml and, parsed with Python's email
package, as DIR/mail-<n>.json: envelope, headers (decoded), content type, charset, transfer
encoding and the decoded body. Each greeting (EHLO/HELO) appends a line to DIR/sessions.
With stall-after-data the relay takes the whole message and then never answers it (nor
anything after it, QUIT included): each message received so appends a line to DIR/stalled.
"""
import asyncio
import email
import email.policy
import json
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import https_standin  # noqa: E402  (its certificate maker; it reads DIR from argv[1] too)

from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import AuthResult, LoginPassword  # noqa: E402

DIR, USER, PASSWORD = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
STALL_AFTER_DATA = sys.argv[4:5] == ["stall-after-data"]
LOCK = threading.Lock()
COUNT = [0]


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
    return AuthResult(success=ok, handled=False)  # handled=False: the server answers 535


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self._greeted(hostname)
        session.host_name = hostname
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        self._greeted(hostname)
        session.host_name = hostname
        return "250 {}".format(server.hostname)

    def _greeted(self, hostname):
        with LOCK, open(os.path.join(DIR, "sessions"), "a") as f:
            f.write(hostname + "\n")

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        if STALL_AFTER_DATA:
            with LOCK, open(os.path.join(DIR, "stalled"), "a") as f:
                f.write("%d\n" % len(raw))
            await asyncio.sleep(3600)
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
        with open(os.path.join(DIR, "mail-%d.eml" % n), "wb") as f:
            f.write(raw)
        try:
            record = self._read(raw, envelope)
        except Exception as e:  # the test sees what Python could not read
            record = {"error": "%s: %s" % (type(e).__name__, e)}
        tmp = os.path.join(DIR, "mail-%d.json.tmp" % n)
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(DIR, "mail-%d.json" % n))
        return "250 OK"

    @staticmethod
    def _read(raw, envelope):
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        headers = {}
        for name, value in msg.items():
            headers.setdefault(name, []).append(str(value))
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "headers": headers,
            "header_names": list(msg.keys()),
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "transfer_encoding": msg.get("Content-Transfer-Encoding", ""),
            "multipart": msg.is_multipart(),
            "body": msg.get_content().replace("\r\n", "\n"),  # lines as a mail reader shows them
            "defects": [type(d).__name__ for d in msg.defects],
            "reply_to": [[a.display_name, a.addr_spec] for a in msg["Reply-To"].addresses] if msg["Reply-To"] else None,
            "from": [[a.display_name, a.addr_spec] for a in msg["From"].addresses],
        }
        return record


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    https_standin.make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(DIR, "server.pem"), os.path.join(DIR, "server.key"))
    port = free_port()
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, ssl_context=context,
                            authenticator=authenticator, auth_require_tls=False, auth_required=True)
    controller.start()
    with open(os.path.join(DIR, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
