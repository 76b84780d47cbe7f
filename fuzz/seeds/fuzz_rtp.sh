#!/usr/bin/env bash
# Seeds for fuzz_rtp: a layout (channels - 1, bytes per sample - 2, left, right, 32-bit rate),
# then datagrams, each as a two-byte length code (pause bit, length / 32; length % 32) and the
# datagram: RTP headers with CSRCs and extensions, the grid's formats, odd payloads.
set -euo pipefail
mkdir -p "$1"
/usr/bin/python3 - "$1" <<'PY'
import struct, sys, os
def rtp(payload, csrc=0, ext=None, version=2, seq=0):
    first = (version << 6) | (0x10 if ext is not None else 0) | csrc
    out = struct.pack(">BBHII", first, 97, seq, seq * 48, 0x5EC0) + b"\x11\x22\x33\x44" * csrc
    if ext is not None:
        out += struct.pack(">HH", 0xBEDE, ext) + b"\x77" * (4 * ext)
    return out + payload
def datagram(d, paused=False):
    n = min(len(d), 0x7F * 32 + 31)
    return bytes([(0x80 if paused else 0) | (n >> 5), n & 0x1F]) + d[:n]
def layout(channels, width, left, right, rate):
    return bytes([channels - 1, width - 2, left, right]) + struct.pack(">I", rate)
def tone(frames, channels, width):
    return bytes((i * 37) & 0xFF for i in range(frames * channels * width))
seeds = {
    "l24_stereo_48k": layout(2, 3, 0, 1, 48000) + b"".join(datagram(rtp(tone(48, 2, 3), seq=i)) for i in range(4)),
    "l16_mono_44k1": layout(1, 2, 0, 0, 44100) + b"".join(datagram(rtp(tone(100, 1, 2), seq=i)) for i in range(3)),
    "l32_8ch_96k": layout(8, 4, 7, 0, 96000) + datagram(rtp(tone(12, 8, 4))) + datagram(rtp(tone(12, 8, 4)), True),
    "l24_16ch_csrc_ext": layout(16, 3, 14, 15, 48000) + datagram(rtp(tone(5, 16, 3), csrc=2, ext=1)),
    "headers_only": layout(2, 3, 0, 1, 48000) + datagram(rtp(b"")) + datagram(rtp(b"", ext=0)) + datagram(b"\x80"),
    "other_version": layout(2, 2, 0, 1, 48000) + datagram(rtp(tone(20, 2, 2), version=1)),
    "low_rate_partial": layout(1, 2, 0, 0, 1) + datagram(rtp(tone(2000, 1, 2) + b"\x01")),
    "pair_beyond": layout(2, 3, 9, 200, 8000) + datagram(rtp(tone(7, 2, 3) + b"\x7f\x7f")),
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
PY
