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
minutes=10
interval=30
while getopts "m:i:" opt; do
  case "$opt" in
    m) minutes=$OPTARG ;;
    i) interval=$OPTARG ;;
    *) echo "usage: $0 [-m MINUTES] [-i SECONDS] [BUILD_DIR]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-$top/build}
player_bin=${PLAYER_BIN:-$build/sorvanta-player}

. "$top/scripts/lib/services.sh"
services_start
work=$(mktemp -d /tmp/sorvanta-webgc.XXXXXX)
chmod 755 "$work"
video="$work/soak-720p.mp4"
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=60" \
  -f lavfi -i "sine=frequency=997:sample_rate=48000:duration=60" -ac 2 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 192k -shortest "$video"
settings="$work/home/Library/Application Support/Quorvel/Sorvanta/Player"
mkdir -p "$settings"
echo '{"loop": true}' >"$settings/settings.json"

env HOME="$work/home" JSC_logGC=1 "$player_bin" "$video" >"$work/player.log" 2>&1 &
player=$!
cleanup() {
  kill "$player" 2>/dev/null || true
  wait "$player" 2>/dev/null || true
  rm -rf "$work"
}
trap 'cleanup; services_stop' EXIT

descendant() {
  local queue=("$1") p child
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    for child in $(pgrep -P "$p" 2>/dev/null); do
      if [[ "$(cat "/proc/$child/comm" 2>/dev/null)" == "$2"* ]]; then
        echo "$child"
        return
      fi
      queue+=("$child")
    done
  done
}
for _ in $(seq 1 100); do
  web=$(descendant "$player" WebKitWebProces)
  [ -n "$web" ] && break
  sleep 0.2
done
[ -n "${web:-}" ] || { echo "the program did not start its web process" >&2; exit 1; }

# The collections of the page's own heap in the log so far: "full eden heap_kb alloc_kb", where
# heap_kb is the heap after the last collection and alloc_kb the median allocated between two.
# A collection's record runs from "START M <size>kb => <Kind>Collection" to "=> <size>kb, p=".
gc_figures() {
  python3 - "$work/player.log" "${1:-}" <<'EOF'
import re, sys
text = open(sys.argv[1], errors='replace').read()
records = re.findall(r'START M (\d+)kb => (Full|Eden)Collection(?:(?!\[GC<).)*?=> (\d+)kb, p=', text, re.S)
# The page's heap is the one that collects most; workers and the bridge's world have others.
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
anon_kb() { awk '/^Pss_Anon:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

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
