#!/usr/bin/env bash
# How JavaScriptCore collects the page's garbage while the program plays: the program playing a
# looping 720p H.264 + AAC file under a private X server (its window alone there, so it has the
# focus, as on a control-room screen) with the engine's own GC log (JSC_logGC=1, which the web
# process inherits). Every INTERVAL seconds it prints the web process's anonymous PSS, how many
# full and eden collections ran so far, and the JavaScript heap after the last of them; at the
# end the collections per minute, the median allocation between two collections and the heap
# after the first and last full collection. A page whose old generation is never collected
# shows eden collections only, and a heap and an anonymous PSS that climb. A report, not a
# test: run it by hand.
#   bench/web_gc.sh [-m MINUTES] [-i SECONDS] [BUILD_DIR]
# MINUTES defaults to 10, SECONDS to 30. PLAYER_BIN overrides the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/looping_player.sh"
looping_player_options 10 "$@"
looping_player_start JSC_logGC=1

for _ in $(seq 1 100); do
  web=$(descendant "$player" WebKitWebProces)
  [ -n "$web" ] && break
  sleep 0.2
done
[ -n "${web:-}" ] || { echo "the program did not start its web process" >&2; exit 1; }

# The collections of the page's own heap in the log so far: "full eden heap_kb alloc_kb", where
# heap_kb is the heap after the last collection and alloc_kb the median allocated between two.
gc_figures() {
  python3 - "$work/player.log" "${1:-}" <<'EOF'
import re, sys
# A collection's record begins at "[GC<heap>: START M <size>kb => <Kind>Collection" and ends at
# the first "=> <size>kb, p=" of the same heap, on that line or a later one of the same heap.
records, pending = {}, {}
for line in open(sys.argv[1], errors='replace'):
    m = re.match(r'\[GC<(0x[0-9a-f]+)>: (.*)', line)
    if not m:
        continue
    heap, rest = m.groups()
    s = re.search(r'START M (\d+)kb => (Full|Eden)Collection', rest)
    if s:
        pending[heap] = (s.group(1), s.group(2))
        rest = rest[s.end():]
    e = re.search(r'=> (\d+)kb, p=', rest)
    if e and heap in pending:
        records.setdefault(heap, []).append(pending.pop(heap) + (e.group(1),))
# The page's heap is the one that collects most; workers and the bridge's world have others.
records = max(records.values(), key=len) if records else []
full = sum(1 for r in records if r[1] == 'Full')
eden = len(records) - full
allocs, previous = [], None
for start, kind, end in records:
    if previous is not None and int(start) >= previous:
        allocs.append(int(start) - previous)
    previous = int(end)
median = sorted(allocs)[len(allocs) // 2] if allocs else 0
fulls = [int(r[2]) for r in records if r[1] == 'Full']
if sys.argv[2] == 'summary':
    print(f"{full} {eden} {fulls[0] if fulls else 0} {fulls[-1] if fulls else 0} {median}")
else:
    print(f"{full} {eden} {records[-1][2] if records else 0} {median}")
EOF
}

printf '%8s %12s %8s %8s %10s\n' minute web_anon_MB full eden heap_MB
start=$(date +%s.%N)
for ((i = 1; i * interval <= minutes * 60; i++)); do
  delay=$(echo "$start + $i * $interval - $(date +%s.%N)" | bc)
  [[ "$delay" == -* ]] || sleep "$delay"
  kill -0 "$player" 2>/dev/null || { echo "the program ended" >&2; break; }
  kill -0 "$web" 2>/dev/null || web=$(descendant "$player" WebKitWebProces)
  read -r full eden heap _ < <(gc_figures)
  awk -v t="$(echo "$i * $interval / 60" | bc -l)" -v a="$(anon_kb "${web:-0}")" -v f="$full" -v e="$eden" -v h="$heap" \
    'BEGIN { printf "%8.1f %12.1f %8d %8d %10.1f\n", t, a / 1024, f, e, h / 1024 }'
done
read -r full eden first last median < <(gc_figures summary)
echo
awk -v m="$minutes" -v f="$full" -v e="$eden" -v a="$first" -v b="$last" -v md="$median" 'BEGIN {
  printf "collections a minute: full %.1f, eden %.1f; median allocated between two: %.1f MB\n", f / m, e / m, md / 1024
  if (f > 0) printf "heap after the first full collection %.1f MB, after the last %.1f MB\n", a / 1024, b / 1024
  else print "no full collection ran" }'
