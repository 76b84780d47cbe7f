#!/usr/bin/env bash
# Whole-process CPU time and peak memory while playing the same 30 s 1080p H.264 + AAC file:
# the player core (bench_playback) against cvlc --play-and-exit, on the same LibVLC, the same
# X server and the same PulseAudio null sink. cvlc refuses to run as root, so it runs as
# nobody through a second, anonymous PulseAudio socket.
#   bench/compare_playback.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
. "$top/scripts/lib/services.sh"
services_start
work=$(mktemp -d /tmp/sorvanta-bench.XXXXXX)
chmod 755 "$work"
file="$work/bench-1080p.mp4"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=30 \
  -f lavfi -i sine=frequency=997:sample_rate=48000:duration=30 -ac 2 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 192k -shortest "$file"
chmod 644 "$file"

mkdir -p "$work/pulse" && chmod 777 "$work/pulse"
pactl load-module module-native-protocol-unix auth-anonymous=1 socket="$work/pulse/native" >/dev/null

report() {  # name, /usr/bin/time -v output file
  local user sys rss
  user=$(awk -F': ' '/User time/ {print $2}' "$2")
  sys=$(awk -F': ' '/System time/ {print $2}' "$2")
  rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$2")
  printf '%-22s cpu %6.2f s (user %s, sys %s)  peak RSS %6.1f MiB\n' "$1" "$(echo "$user + $sys" | bc)" \
    "$user" "$sys" "$(echo "scale=1; $rss / 1024" | bc)"
}

SORVANTA_BENCH_FILE="$file" /usr/bin/time -v -o "$work/ours.txt" \
  "$build/bench/bench_playback" >/dev/null 2>&1
# time waits for runuser, which waits for cvlc: the children's usage covers cvlc.
/usr/bin/time -v -o "$work/cvlc.txt" runuser -u nobody -- env HOME=/tmp DISPLAY="$DISPLAY" \
  PULSE_SERVER="unix:$work/pulse/native" cvlc --play-and-exit --aout=pulse --vout=xcb_x11 "$file" >/dev/null 2>&1 || true
report "sorvanta (player core)" "$work/ours.txt"
report "cvlc --play-and-exit" "$work/cvlc.txt"
rm -rf "$work"
