#!/usr/bin/env bash
# Seeds for fuzz_osc_datagram: an allowed sender's address (flag byte, 16 address bytes),
# then a message, a bundle and a nested bundle.
set -euo pipefail
mkdir -p "$1"
/usr/bin/python3 - "$1" <<'PY'
import struct, sys, os
def s(t):
    b = t.encode() + b"\0"
    return b + b"\0" * (-len(b) % 4)
def msg(addr, tags, payload=b""):
    return s(addr) + s("," + tags) + payload
def bundle(*elements):
    out = s("#bundle") + struct.pack(">II", 0, 1)
    for e in elements:
        out += struct.pack(">I", len(e)) + e
    return out
sender = b"\0" + bytes([10, 0, 0, 5]) + b"\0" * 12
seeds = {
    "play": msg("/play", ""),
    "time": msg("/time", "f", struct.pack(">f", 12.5)),
    "load": msg("/load", "si", s("/tmp/a.wav") + struct.pack(">i", 0)),
    "bundle": bundle(msg("/stop", ""), msg("/subscribe", "i", struct.pack(">i", 9000))),
    "nested": bundle(bundle(msg("/master/volume", "d", struct.pack(">d", 0.5)))),
    "array": msg("/master/mute", "[iT]", struct.pack(">i", 1)),
}
for name, body in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(sender + body)
PY
