#!/usr/bin/env bash
# Seeds for fuzz_ruvo_mdns: mDNS responses as devices, flows and RAVENNA sessions announce
# themselves (names compressed as responders write them), goodbyes and address changes.
set -euo pipefail
mkdir -p "$1"
/usr/bin/python3 - "$1" <<'PY'
import os, struct, sys

class Msg:
    def __init__(self):
        self.body = b""
        self.names = {}
        self.counts = [0, 0, 0, 0]
    def name(self, dotted):
        labels = [l for l in dotted.split(".") if l]
        out = b""
        for i in range(len(labels)):
            rest = ".".join(labels[i:])
            if rest in self.names:
                return out + struct.pack(">H", 0xC000 | self.names[rest])
            pos = 12 + len(self.body) + len(out)
            if pos < 0x3FFF:
                self.names[rest] = pos
            l = labels[i].encode()
            out += bytes([len(l)]) + l
        return out + b"\0"
    def rr(self, section, owner, rtype, data_fn, ttl=120, flush=True):
        self.body += self.name(owner)
        self.body += struct.pack(">HHI", rtype, (0x8001 if flush else 1), ttl)
        lenpos = len(self.body)
        self.body += b"\0\0"
        data = data_fn(self)
        self.body = self.body[:lenpos] + struct.pack(">H", len(data)) + data
        self.counts[section] += 1
        return self
    def bytes(self):
        return struct.pack(">HHHHHH", 0, 0x8400, 0, self.counts[1], self.counts[2], self.counts[3]) + self.body

def ptr(target): return lambda m: m.name(target)
def srv(port, host): return lambda m: struct.pack(">HHH", 0, 0, port) + m.name(host)
def txt(*pairs): return lambda m: b"".join(bytes([len(p.encode())]) + p.encode() for p in pairs)
def a(*octets): return lambda m: bytes(octets)

ARC, CMC, CHAN = "_netaudio-arc._udp.local", "_netaudio-cmc._udp.local", "_netaudio-chan._udp.local"
RAV = "_ravenna_session._sub._rtsp._tcp.local"
seeds = {}
seeds["device"] = (Msg().rr(1, ARC, 12, ptr("Stagebox-1." + ARC), flush=False)
                   .rr(3, "Stagebox-1." + ARC, 33, srv(4440, "stagebox.local"))
                   .rr(3, "Stagebox-1." + ARC, 16, txt("mf=Acme", "model=SB16", "flag"))
                   .rr(3, "Stagebox-1." + CMC, 33, srv(8800, "stagebox.local"))
                   .rr(3, "stagebox.local", 1, a(10, 77, 0, 2)).bytes())
seeds["flows"] = (Msg().rr(1, CHAN, 12, ptr("console@mix." + CHAN), flush=False)
                  .rr(1, "console@mix." + CHAN, 33, srv(5004, "console.local"))
                  .rr(1, "console@mix." + CHAN, 16, txt("channels=Mix L,Mix R,,"))
                  .rr(1, CHAN, 12, ptr("console@aux." + CHAN), flush=False)
                  .rr(1, "console@aux." + CHAN, 16, txt("c1=Aux 1", "c10=Aux 10", "c2=Aux 2"))
                  .rr(3, "console.local", 1, a(239, 69, 1, 2)).bytes())
seeds["session"] = (Msg().rr(1, RAV, 12, ptr("Stage A._rtsp._tcp.local"), flush=False)
                    .rr(1, "_rtsp._tcp.local", 12, ptr("Stage A._rtsp._tcp.local"), flush=False)
                    .rr(3, "Stage A._rtsp._tcp.local", 33, srv(8554, "horus.local"))
                    .rr(3, "Stage A._rtsp._tcp.local", 16, txt("id=1", "codec=L24", "=bad", "k\x07=v"))
                    .rr(3, "horus.local", 1, a(10, 77, 0, 9)).bytes())
seeds["goodbye"] = (Msg().rr(1, RAV, 12, ptr("Stage A._rtsp._tcp.local"), ttl=0, flush=False)
                    .rr(1, "Stage A._rtsp._tcp.local", 33, srv(8554, "horus.local"), ttl=0)
                    .rr(1, "Stage A._rtsp._tcp.local", 16, txt("id=1"), ttl=0)
                    .rr(1, "Stagebox-1." + ARC, 33, srv(4440, "stagebox.local"), ttl=0).bytes())
seeds["address"] = Msg().rr(1, "h.local", 1, a(10, 77, 0, 51)).bytes()
seeds["short_address"] = Msg().rr(1, "stagebox.local", 1, a(1, 2, 3)).bytes()
seeds["announce_then_goodbye"] = (Msg().rr(1, ARC, 12, ptr("Dev." + ARC), flush=False)
                                  .rr(1, "Dev." + ARC, 33, srv(0, "dev.local"))
                                  .rr(1, "dev.local", 1, a(10, 0, 0, 7))
                                  .rr(1, ARC, 12, ptr("Dev." + ARC), ttl=0, flush=False)
                                  .rr(1, ARC, 12, ptr("Dev." + ARC), flush=False).bytes())
# A query (questions are stepped over) with a known answer, and an authority record.
q = Msg()
q.body = q.name(RAV) + struct.pack(">HH", 12, 1)
q.rr(2, "Stage B._rtsp._tcp.local", 33, srv(554, "b.local"))
seeds["query"] = struct.pack(">HHHHHH", 0, 0, 1, 0, 1, 0) + q.body
for name, body in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(body)
PY
