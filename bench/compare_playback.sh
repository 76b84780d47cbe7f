#!/usr/bin/env bash
# The whole program as a user runs it, beside cvlc and mpv, in one run and on the same files,
# X server and PulseAudio null sink: launch to first audible sample, CPU time of every process
# of each player (ours: the main process, WebKit's web and network processes) while idle,
# paused, playing a WAV and playing a 1080p H.264 file (and the X server's CPU meanwhile), and
# the peak of the summed PSS. The first sound is timed live: the sink's monitor is read as it
# plays, and the first loud sample's wall-clock time is set against the launch's.
# The players take turns within each round (the order rotates) and the table gives the
# median of the rounds, so a machine shared with other work is measured fairly; the load
# average is printed beside it. A report, not a test: run it by hand.
#   bench/compare_playback.sh [BUILD_DIR] [ROUNDS]
# FIRST_SOUND_ONLY=1 measures only the launches to first sound (WAV and 1080p), for many rounds.
# PLAYER_BIN overrides the program measured as "sorvanta" (default BUILD_DIR/sorvanta-player);
# BEFORE_BIN adds another build of it as "before", measured in the same rounds. A copied
# program needs its window module (sorvanta-shell.so) and the folder page-extension/ copied
# beside it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
rounds=${2:-3}
player_bin=${PLAYER_BIN:-$build/sorvanta-player}
before_bin=${BEFORE_BIN:-}
wav_seconds=20
video_seconds=20
steady_seconds=10
. "$top/scripts/lib/services.sh"
services_start
xserver=${services_pids[0]}  # Xvfb
work=$(mktemp -d /tmp/sorvanta-bench.XXXXXX)
chmod 755 "$work"
probe="$top/bench/compare_playback_probe.py"

wav="$work/bench-tone.wav"
video="$work/bench-1080p.mp4"
# Audible from the first sample, so the first sound is the first sample above the threshold.
sox -n -r 48000 -b 16 -c 2 "$wav" synth "$wav_seconds" sine 997 vol 0.5
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$video_seconds" \
  -f lavfi -i "sine=frequency=997:sample_rate=48000:duration=$video_seconds" -ac 2 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 192k -shortest "$video"
chmod 644 "$wav" "$video"

# cvlc refuses to run as root: it runs as nobody through a second, anonymous socket of the
# same daemon, so every player plays into the same sink.
mkdir -p "$work/pulse" && chmod 777 "$work/pulse"
pactl load-module module-native-protocol-unix auth-anonymous=1 socket="$work/pulse/native" >/dev/null
# A silent stream keeps the null sink rendering, so its monitor is one continuous timeline.
# It asks for a short latency, as a sound card's period is short: left to itself the null
# sink renders in blocks of two seconds and takes a new stream in only at the next block,
# which would add up to two seconds to every player's first sound at random. The sink
# follows the new latency after its current block, hence the wait.
pacat --latency-msec=10 --raw --format=s16le --rate=48000 --channels=2 </dev/zero &
silence=$!
sleep 2.5
mkdir -p "$work/home-sorvanta" "$work/home-before" "$work/home-mpv"

running=""
cleanup() {
  [ -n "$running" ] && stop_player "$running"
  kill "$silence" 2>/dev/null || true
  rm -rf "$work"
}
trap 'cleanup; services_stop' EXIT

# Starts a player in the background (the pid in $running): player, mode (idle|paused|play), file.
start_player() {
  local who=$1 mode=$2 file=${3:-}
  case "$who" in
    sorvanta | before)
      # Paused: a click on the picture, once the sound has started (see pause_player).
      local bin=$player_bin
      [ "$who" = before ] && bin=$before_bin
      if [ "$mode" = idle ]; then set -- "$bin"; else set -- "$bin" "$file"; fi
      env HOME="$work/home-$who" "$@" >/dev/null 2>&1 &
      ;;
    cvlc)
      local extra=()
      [ "$mode" = paused ] && extra=(--start-paused)
      [ "$mode" = idle ] && file=""
      runuser -u nobody -- env HOME=/tmp DISPLAY="$DISPLAY" PULSE_SERVER="unix:$work/pulse/native" \
        cvlc --aout=pulse --vout=xcb_x11 "${extra[@]}" $file >/dev/null 2>&1 &
      ;;
    mpv)
      local extra=(--no-config --ao=pulse --vo=x11 --keep-open=yes)
      [ "$mode" = paused ] && extra+=(--pause)
      if [ "$mode" = idle ]; then extra+=(--idle=yes); file=""; fi
      env HOME="$work/home-mpv" mpv "${extra[@]}" $file >/dev/null 2>&1 &
      ;;
  esac
  running=$!
}

stop_player() {
  local pid=$1
  /usr/bin/python3 "$probe" kill "$pid"
  wait "$pid" 2>/dev/null || true
  running=""
}

# Our window is up once the page has shown it.
wait_window() {
  for _ in $(seq 1 300); do
    xdotool search --onlyvisible --name "Sorvanta Player" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "compare_playback: the window did not show" >&2
}

pause_player() {  # ours only: a click on the picture area pauses what plays
  local win WIDTH HEIGHT
  win=$(xdotool search --onlyvisible --name "Sorvanta Player" | head -n 1)
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove --window "$win" $((WIDTH * 2 / 5)) $((HEIGHT * 2 / 5)) click 1
}

results="$work/results.txt"
: >"$results"
record() { echo "$1 $2 $3" >>"$results"; }  # player metric value

# CPU-s per s of every process of the player over the steady window.
measure_rate() {  # player metric
  local cpu
  cpu=$(/usr/bin/python3 "$probe" cpu "$running" "$steady_seconds")
  record "$1" "$2" "$(echo "scale=4; $cpu / $steady_seconds" | bc)"
}

# Idle and paused are measured twice: right after the start (or the pause), and once the
# player has settled (a web view compiles and collects for its first half minute; a peak
# meter's bars and hold marks take some seconds to fall after a pause).
phase_idle() {
  local who=$1
  start_player "$who" idle
  if [ "$who" = sorvanta ] || [ "$who" = before ]; then wait_window; fi
  sleep 3
  measure_rate "$who" idle
  sleep 17
  measure_rate "$who" idle-settled
  stop_player "$running"
}

phase_paused() {
  local who=$1
  start_player "$who" paused "$wav"
  if [ "$who" = sorvanta ] || [ "$who" = before ]; then
    wait_window
    sleep 3
    pause_player
  fi
  sleep 3
  measure_rate "$who" paused
  sleep 17
  measure_rate "$who" paused-settled
  stop_player "$running"
}

# From launch: the first audible sample on the sink's monitor, the CPU of the whole playback
# (and of the X server meanwhile) and the peak summed PSS. With "first" as the seconds only
# the first sound is timed.
phase_play() {  # player, metric prefix, file, seconds
  local who=$1 name=$2 file=$3 seconds=$4 listener out launch heard x0 x1
  /usr/bin/python3 "$probe" listen 15 >"$work/heard.txt" 2>"$work/listen.txt" &
  listener=$!
  for _ in $(seq 1 100); do grep -q ready "$work/listen.txt" 2>/dev/null && break; sleep 0.05; done
  sleep 0.3
  x0=$(/usr/bin/python3 "$probe" cpu-of "$xserver")
  launch=$EPOCHREALTIME
  start_player "$who" play "$file"
  if [ "$seconds" = first ]; then
    wait "$listener" || true
  else
    out=$(/usr/bin/python3 "$probe" play "$running" "$seconds")
    x1=$(/usr/bin/python3 "$probe" cpu-of "$xserver")
    set -- $out
    record "$who" "$name-cpu" "$1"
    record "$who" "$name-pss" "$2"
    record "$who" "$name-xcpu" "$(echo "$x1 - $x0" | bc)"
    wait "$listener" || true
  fi
  stop_player "$running"
  heard=$(cat "$work/heard.txt")
  local metric=first-sound
  [ "$name" = video ] && metric=first-sound-video
  if [ "$heard" = none ]; then record "$who" "$metric" none
  else record "$who" "$metric" "$(echo "$heard - $launch" | bc)"; fi
}

players=(sorvanta cvlc mpv)
[ -n "$before_bin" ] && players+=(before)
loads=()
for round in $(seq 1 "$rounds"); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  # Rotate the order from round to round.
  shift_by=$(((round - 1) % ${#players[@]}))
  order=("${players[@]:$shift_by}" "${players[@]:0:$shift_by}")
  for who in "${order[@]}"; do
    if [ -n "${FIRST_SOUND_ONLY:-}" ]; then
      phase_play "$who" wav "$wav" first
      phase_play "$who" video "$video" first
      continue
    fi
    phase_idle "$who"
    phase_paused "$who"
    phase_play "$who" wav "$wav" "$wav_seconds"
    phase_play "$who" video "$video" "$video_seconds"
  done
  echo "round $round of $rounds done" >&2
done
loads+=("$(cut -d' ' -f1 /proc/loadavg)")

echo "rounds: $rounds; load average (1 min) at the start of each round and at the end: ${loads[*]} ($(nproc) cores)"
/usr/bin/python3 "$probe" table "$results" "$wav_seconds" "$video_seconds"
