#!/usr/bin/env bash
# Whether every frame of a long file reaches the device: the numbered-frame signal
# (bench_signal) played by the whole program (the file on its command line, under the
# services' X server, at volume 100), by the player core (bench_playback: LibVLC and our
# output engine), by cvlc and by mpv into one 48 kHz float null sink, each recorded from the sink's monitor
# with parec and checked frame by frame; once with the machine otherwise idle and once with
# every core kept busy. Prints gaps, lost, repeated and inserted milliseconds and the CPU time
# of each player, under three loads: (idle) nothing else, (busy) one busy loop per core,
# (over) two busy loops per core plus a parallel build (make -j8 compiling C++ over and over).
# For our two players it also prints the render thread's scheduling: the core's as the
# engine reports it, the program's as the kernel shows it for its "audio-out:pulse" thread.
# A report, not a test: run it by hand.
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
busy_start() {  # [busy loops per core]
  local n
  n=$(($(nproc) * ${1:-1}))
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
# A parallel build: eight compilers at a time, in a session of its own so that it ends whole.
build_pid=
build_start() {
  mkdir -p "$work/build"
  {
    printf 'all:'
    for i in $(seq 1 16); do printf ' u%d.o' "$i"; done
    printf '\n%%.o: %%.cpp\n\tg++ -std=c++20 -O2 -c $< -o $@\n'
  } >"$work/build/Makefile"
  for i in $(seq 1 16); do
    printf '#include <map>\n#include <regex>\n#include <string>\nstd::map<std::string,int> f%d(const std::string& s){std::map<std::string,int> m;for(std::sregex_iterator it(s.begin(),s.end(),std::regex("[a-z]+%d")),e;it!=e;++it)++m[it->str()];return m;}\n' "$i" "$i" >"$work/build/u$i.cpp"
  done
  setsid timeout $((seconds * 4 + 120)) bash -c "cd '$work/build' && while :; do make -s -B -j8 >/dev/null 2>&1; done" &
  build_pid=$!
}
build_stop() {
  if [ -n "$build_pid" ]; then
    kill -- -"$build_pid" 2>/dev/null || true
    wait "$build_pid" 2>/dev/null || true
  fi
  build_pid=
}
cleanup() {
  build_stop
  busy_stop
  kill "$silence" 2>/dev/null || true
  rm -rf "$work"
}
trap 'cleanup; services_stop' EXIT

cpu() {  # /usr/bin/time -v output file
  local user sys
  user=$(awk -F': ' '/User time/ {print $2}' "$1")
  sys=$(awk -F': ' '/System time/ {print $2}' "$1")
  echo "${user:-0} + ${sys:-0}" | bc
}

one() {  # condition, name, command...
  local condition=$1 name=$2
  shift 2
  parec -d cont.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=50 >"$work/rec.f32" &
  local rec=$!
  sleep 0.5
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 &
  local run=$!
  # The scheduling of the render thread of whichever process below it names one so.
  local policy=""
  for _ in $(seq 1 20); do
    sleep 0.5
    local pids
    # Processes only (-T leaves threads out: ps -p fails on a thread's id), and a process that
    # has just ended is no reason to end the script, whose exit takes the sound server with it.
    pids=$(pstree -pT "$run" 2>/dev/null | grep -o '([0-9]*)' | tr -d '()' || true)
    for pid in $pids; do
      policy=$(ps -L -o comm=,cls=,rtprio= -p "$pid" 2>/dev/null | awk '$1 == "audio-out:pulse" {print $2, "priority", $3; exit}' || true)
      [ -n "$policy" ] && break
    done
    [ -n "$policy" ] && break
  done
  wait "$run" || true
  sleep 0.5
  kill "$rec" 2>/dev/null || true
  wait "$rec" 2>/dev/null || true
  printf '%-6s %-10s cpu %6.2f s  %s\n' "$condition" "$name" "$(cpu "$work/time.txt")" \
    "$("$build/bench/bench_signal" check "$work/rec.f32" || echo 'no signal recorded')"
  grep -h '^output: ' "$work/out.txt" | sed 's/^/                  /' || true
  if [ -n "$policy" ]; then echo "                  render thread (kernel): $policy"; fi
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

echo "$(nproc) cores; load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
players idle
busy_start 1
players busy
busy_stop
busy_start 2
build_start
sleep 5
echo "load with two busy loops per core and the build: $(cut -d' ' -f1-3 /proc/loadavg)"
players over
build_stop
busy_stop
