#!/usr/bin/env bash
# What a window with live meters costs, counting the X server: the program playing a WAV
# against the platform's floor, a bare WebKitGTK view of the same size redrawing one canvas of
# the meter column's size at the same rate (bench/bare_view). Both run in turn on one private
# X server and PulseAudio null sink; each is measured over the same steady stretch (after its
# start-up), CPU seconds a second of its own processes (for the program: the main, web and
# network processes) and of the X server. A report, not a test: run it by hand.
#   bench/cpu_floor.sh [BUILD_DIR] [ROUNDS]
# PLAYER_BIN overrides the program (default BUILD_DIR/sorvanta-player).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
rounds=${2:-3}
player_bin=${PLAYER_BIN:-$build/sorvanta-player}
bare_bin=$build/bench/bare_view
settle=6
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

# Measures the running process tree $1: "<own CPU-s/s> <X server CPU-s/s>".
measure_tree() {
  sleep "$settle"
  local pids
  mapfile -t pids < <(tree "$1")
  local own0 x0 own1 x1
  own0=$(sum_ticks "${pids[@]}")
  x0=$(ticks "$xvfb")
  sleep "$measure"
  own1=$(sum_ticks "${pids[@]}")
  x1=$(ticks "$xvfb")
  awk -v a="$((own1 - own0))" -v b="$((x1 - x0))" -v hz="$hz" -v s="$measure" \
    'BEGIN { printf "%.3f %.3f\n", a / hz / s, b / hz / s }'
}

printf '%6s %14s %14s %14s %14s %8s %8s\n' round program_cpu program_X bare_cpu bare_X load ratio
for ((r = 1; r <= rounds; r++)); do
  mkdir -p "$work/home"
  env HOME="$work/home" "$player_bin" "$wav" >/dev/null 2>&1 &
  running=$!
  read -r p_own p_x < <(measure_tree "$running")
  kill "$running"
  wait "$running" 2>/dev/null || true
  running=""
  rm -rf "$work/home"

  "$bare_bin" $((settle + measure + 5)) >/dev/null 2>&1 &
  running=$!
  read -r b_own b_x < <(measure_tree "$running")
  kill "$running"
  wait "$running" 2>/dev/null || true
  running=""

  awk -v r="$r" -v po="$p_own" -v px="$p_x" -v bo="$b_own" -v bx="$b_x" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%6d %14.3f %14.3f %14.3f %14.3f %8s %8.2f\n", r, po, px, bo, bx, load, ((bo + bx) > 0 ? (po + px) / (bo + bx) : 0) }'
done
echo "CPU-s per second of wall time; ratio = (program + X server) / (bare view + X server)"
