#!/usr/bin/env bash
# Seeds for fuzz_stream_target: port, channels (little-endian 16 bit each), two rate bytes,
# left, right, then destination, codec, source and interface separated by NUL bytes, then a
# session description with source filters.
set -euo pipefail
mkdir -p "$1"
/usr/bin/python3 - "$1" <<'PY'
import struct, sys, os
def record(port, channels, rate_hi, rate_mid, left, right, dest, codec, source, nic, sdp=""):
    head = struct.pack("<HH", port, channels) + bytes([rate_hi, rate_mid, left, right])
    return head + b"\0".join(t.encode() for t in (dest, codec, source, nic)) + b"\0" + sdp.encode()
filt = ("v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=S\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
        "a=source-filter: incl IN IP4 239.69.1.1 10.0.0.9 10.0.0.10\r\n"
        "m=audio 5004 RTP/AVP 96\r\na=source-filter:excl IN * * 10.0.0.5\r\na=rtpmap:96 L24/48000/2\r\n")
seeds = {
    "aes67": record(5004, 2, 0, 0xBB, 0, 1, "239.69.1.1", "L24 (AES67)", "10.0.0.5", "eth0"),
    "filtered": record(5004, 8, 0, 0xBB, 0, 1, "239.69.1.1", "L24 (AES67)", "10.0.0.5", "eth0", filt),
    "ravenna_96k": record(5004, 8, 1, 0x77, 6, 7, "239.1.2.3", "L32 (RAVENNA)", "192.168.1.30", "eth1"),
    "unicast": record(5004, 2, 0, 0xBB, 0, 1, "192.168.1.10", "L16", "", ""),
    "no_port": record(0, 2, 0, 0xBB, 0, 1, "239.1.2.3", "L24", "10.0.0.5", "eth0"),
    "dante_codec": record(4321, 0, 0, 0, 5, 5, "239.255.1.1", "Dante \u00b7 mDNS", "10.0.0.7", "wlan9"),
    "host_names": record(5004, 1, 0, 0, 0, 0, "224.0.0.0", "", "tx.local",
                         "eth0", "c=IN IP4 224.0.0.0\r\na=source-filter: incl IN IP4 224.0.0.0 tx.studio.local\r\n"),
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
PY
