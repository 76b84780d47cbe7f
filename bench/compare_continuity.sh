#!/usr/bin/env bash
# Whether every frame of a long file reaches the device: the numbered-frame signal
# (bench_signal) played by the whole program (the file on its command line, under the
# services' X server, at volume 100), by the player core (bench_playback: LibVLC and our
# output engine), by cvlc and by mpv into one 48 kHz float null sink, each recorded from the sink's monitor
# with parec and checked frame by frame; once with the machine otherwise idle and once with
# every core kept busy. Prints gaps, lost, repeated and inserted milliseconds and the CPU time
# of each player. A report, not a test: run it by hand.
#   bench/compare_continuity.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
seconds=${2:-120}
. "$top/scripts/lib/services.sh"
services_start
work=$(mktemp -d /tmp/sorvanta-continuity.XXXXXX)
chmod 755 "$work"
file="$work/counter.wav"
"$build/bench/bench_signal" make "$file" "$seconds"
chmod 644 "$file"

pactl load-module module-null-sink sink_name=cont rate=48000 format=float32le channels=2 \
  "sink_properties=device.description=Continuity" >/dev/null
pactl set-default-sink cont
mkdir -p "$work/pulse" && chmod 777 "$work/pulse"
pactl load-module module-native-protocol-unix auth-anonymous=1 socket="$work/pulse/native" >/dev/null
# A silent stream keeps the sink rendering between the runs.
pacat -d cont --raw --format=float32le --rate=48000 --channels=2 </dev/zero &
silence=$!

busy_pids=()
busy_start() {
  local n
  n=$(nproc)
  for _ in $(seq 1 "$n"); do
    timeout $((seconds * 4 + 120)) bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}
busy_stop() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
cleanup() {
  busy_stop
  kill "$silence" 2>/dev/null || true
  rm -rf "$work"
}
trap 'cleanup; services_stop' EXIT

cpu() {  # /usr/bin/time -v output file
  local user sys
  user=$(awk -F': ' '/User time/ {print $2}' "$1")
  sys=$(awk -F': ' '/System time/ {print $2}' "$1")
  echo "$user + $sys" | bc
}

one() {  # condition, name, command...
  local condition=$1 name=$2
  shift 2
  parec -d cont.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=50 >"$work/rec.f32" &
  local rec=$!
  sleep 0.5
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || true
  sleep 0.5
  kill "$rec"
  wait "$rec" 2>/dev/null || true
  printf '%-6s %-10s cpu %6.2f s  %s\n' "$condition" "$name" "$(cpu "$work/time.txt")" \
    "$("$build/bench/bench_signal" check "$work/rec.f32" || echo 'no signal recorded')"
  grep -h '^output: ' "$work/out.txt" | sed 's/^/                  /' || true
}

# The whole program's own home: a settings file with the volume at 100 %, so the path is
# bit-exact. It does not end by itself: `timeout` ends it once the file has played (CPU: the
# main process and the children it reaped).
home="$work/home"
mkdir -p "$home/Library/Application Support/Quorvel/Sorvanta/Player"
echo '{"volume": 100}' >"$home/Library/Application Support/Quorvel/Sorvanta/Player/settings.json"

players() {  # condition
  one "$1" program env HOME="$home" timeout -s INT $((seconds + 10)) "$build/sorvanta-player" "$file"
  one "$1" core env SORVANTA_BENCH_FILE="$file" "$build/bench/bench_playback"
  # time waits for runuser, which waits for cvlc: the children's usage covers cvlc.
  one "$1" cvlc runuser -u nobody -- env HOME=/tmp PULSE_SERVER="unix:$work/pulse/native" \
    cvlc --play-and-exit --no-video --aout=pulse "$file"
  one "$1" mpv mpv --no-config --no-video --ao=pulse "$file"
}

players idle
busy_start
players busy
busy_stop
