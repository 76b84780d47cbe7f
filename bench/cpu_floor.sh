#!/usr/bin/env bash
# What a window with live meters costs, counting the X server: the program playing a WAV
# against the platform's floor, a bare WebKitGTK view of the same size redrawing one canvas of
# the meter column's size at the same rate (bench/bare_view). Both run in turn on one private
# X server and PulseAudio null sink; each is measured over the same steady stretch (after its
# start-up), CPU seconds a second of its own processes (for the program: the main, web and
# network processes) and of the X server. A report, not a test: run it by hand.
#   bench/cpu_floor.sh [BUILD_DIR] [ROUNDS]
# At the end the page driver (BUILD_DIR/tests/page_driver_app, when built) plays the same tone
# once more and notes what the view repaints over the same stretch: how many frames a second,
# and what share of the view's area a frame repaints, to set beside the X server's share of
# the CPU.
# PLAYER_BIN overrides the program (default BUILD_DIR/sorvanta-player); COMPARE_BIN adds
# another build of it (an earlier one, say; several, separated by ':', are compare1, compare2,
# ...) to the same rounds, so they are compared under the same load. A copied program needs
# its window module (sorvanta-shell.so) and the folder page-extension/ copied beside it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
rounds=${2:-3}
player_bin=${PLAYER_BIN:-$build/sorvanta-player}
bare_bin=$build/bench/bare_view
settle=8
measure=15

. "$top/scripts/lib/services.sh"
services_start
work=$(mktemp -d /tmp/sorvanta-floor.XXXXXX)
chmod 755 "$work"
wav="$work/floor-tone.wav"
sox -n -r 48000 -b 16 -c 2 "$wav" synth $((settle + measure + 10)) sine 997 vol 0.5
xvfb=${services_pids[0]}
running=""
cleanup() {
  [ -n "$running" ] && kill "$running" 2>/dev/null || true
  rm -rf "$work"
}
trap 'cleanup; services_stop' EXIT

ticks() { awk '{ sub(/.*\) /, ""); split($0, f, " "); print f[12] + f[13] }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The process and every process below it.
tree() {
  local queue=("$1") p
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$p"
    queue+=($(pgrep -P "$p" 2>/dev/null || true))
  done
}
sum_ticks() {
  local total=0 p
  for p in "$@"; do total=$((total + $(ticks "$p"))); done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# Measures the running process tree $1 over the steady stretch:
# "<main> <web> <rest> <X server>" in CPU-s/s (web: the WebKit web processes below it; rest:
# every other process below it, the network process among them).
measure_tree() {
  sleep "$settle"
  local pids p web=() rest=()
  mapfile -t pids < <(tree "$1")
  for p in "${pids[@]:1}"; do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = WebKitWebProces ]; then web+=("$p"); else rest+=("$p"); fi
  done
  local m0 w0 r0 x0 m1 w1 r1 x1
  m0=$(ticks "$1"); w0=$(sum_ticks "${web[@]}"); r0=$(sum_ticks "${rest[@]}"); x0=$(ticks "$xvfb")
  sleep "$measure"
  m1=$(ticks "$1"); w1=$(sum_ticks "${web[@]}"); r1=$(sum_ticks "${rest[@]}"); x1=$(ticks "$xvfb")
  awk -v m="$((m1 - m0))" -v w="$((w1 - w0))" -v r="$((r1 - r0))" -v x="$((x1 - x0))" -v hz="$hz" -v s="$measure" \
    'BEGIN { printf "%.3f %.3f %.3f %.3f\n", m / hz / s, w / hz / s, r / hz / s, x / hz / s }'
}

# Runs one contender (a command) and prints its line of the table.
run_one() {
  local name=$1 round=$2
  shift 2
  mkdir -p "$work/home"
  env HOME="$work/home" "$@" >/dev/null 2>&1 &
  running=$!
  local main web rest x
  read -r main web rest x < <(measure_tree "$running")
  kill "$running"
  wait "$running" 2>/dev/null || true
  running=""
  rm -rf "$work/home"
  awk -v n="$name" -v r="$round" -v m="$main" -v w="$web" -v o="$rest" -v x="$x" \
    -v load="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%5d %-8s %7.3f %7.3f %7.3f %7.3f %7.3f %6s\n", r, n, m, w, o, x, m + w + o + x, load }' \
    | tee -a "$work/table"
}

# The contenders, in turns whose order rotates from round to round: the program, the earlier
# build (COMPARE_BIN, when given) and the bare view.
names=(program)
commands=("$player_bin $wav")
if [ -n "${COMPARE_BIN:-}" ]; then
  IFS=: read -ra compares <<< "$COMPARE_BIN"
  for ((c = 0; c < ${#compares[@]}; c++)); do
    if [ ${#compares[@]} -eq 1 ]; then names+=(compare); else names+=("compare$((c + 1))"); fi
    commands+=("${compares[$c]} $wav")
  done
fi
names+=(bare)
commands+=("$bare_bin $((settle + measure + 5))")

printf '%5s %-8s %7s %7s %7s %7s %7s %6s\n' round who main web rest X total load
for ((r = 1; r <= rounds; r++)); do
  for ((k = 0; k < ${#names[@]}; k++)); do
    i=$(( (k + r - 1) % ${#names[@]} ))
    # shellcheck disable=SC2086
    run_one "${names[$i]}" "$r" ${commands[$i]}
  done
done
echo
echo "CPU-s per second of wall time (main: the started process; web: its WebKit web processes;"
echo "rest: its other processes; X: the X server). Per round, total / the bare view's total:"
awk '{ t[$1 " " $2] = $7; if ($2 == "bare") b[$1] = $7; seen[$2] = 1 }
     END { for (k in t) { split(k, p, " "); if (p[2] != "bare" && b[p[1]] > 0) printf "%5d %-8s %6.2f\n", p[1], p[2], t[k] / b[p[1]] } }' \
  "$work/table" | sort -k2,2 -k1,1n

driver=$build/tests/page_driver_app
if [ -x "$driver" ]; then
  mkdir -p "$work/home"
  env HOME="$work/home" PAGE_DRIVER=script PAGE_DRIVER_SCRIPT='return 1;' PAGE_DRIVER_DAMAGE="$measure" \
    "$driver" "$wav" >"$work/damage" 2>&1 &
  running=$!
  for ((i = 0; i < settle + measure + 30; i++)); do
    grep -q '^damage ' "$work/damage" && break
    sleep 1
  done
  kill "$running" 2>/dev/null || true
  wait "$running" 2>/dev/null || true
  running=""
  echo
  echo "What the program's view repaints (the page driver, the same tone), and the X server's share"
  echo "of the program's CPU (program + X, mean over its rounds):"
  sed -n 's/^damage //p' "$work/damage" | python3 -c '
import json, sys
d = json.loads(sys.stdin.read() or "{}")
if d:
    f = d["draws_per_s"]
    print("  frames repainted a second %.1f; share of the view repainted per frame %.1f %%" % (f, 100 * d["area_share_per_s"] / f if f else 0))'
  awk '$2 == "program" { x += $6; t += $7 } END { if (t > 0) printf "  X server %.1f %% of program + X\n", 100 * x / t }' "$work/table"
fi
