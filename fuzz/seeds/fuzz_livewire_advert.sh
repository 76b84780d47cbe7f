#!/usr/bin/env bash
# Livewire advertisements for the fuzzer, made by the fake node of the discovery tests: two
# sources, one without its optional fields, a kind-2 advertisement, and the query itself.
set -euo pipefail
out=$1; mkdir -p "$out"
top=$(cd "$(dirname "$0")/../.." && pwd)
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$out" "$top/tests/streams" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from livewire_node import advertisement
out = sys.argv[1]
full = {"inip": "192.168.1.10", "name": "Studio 1  ", "hwid": 26, "advv": 2, "nums": 2,
        "sources": [{"psid": 101, "fsid": "239.192.0.101", "fast": 4, "name": "Mic 1"}, {"psid": 102}]}
open(out + "/sources", "wb").write(advertisement(full, 4096))
open(out + "/kind2", "wb").write(advertisement(dict(full, advt=2), 4097))
open(out + "/bare", "wb").write(advertisement({"inip": "10.0.0.1"}, 1))
open(out + "/query", "wb").write(bytes([3, 0, 2, 7, 0, 0, 16, 0]) + bytes(8) + b"READ\x00\x01ADVD\x07\x01")
PY
