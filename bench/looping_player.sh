# Sourced by the benchmarks that watch the program playing a looping 720p H.264 + AAC file
# under a private X server and PulseAudio null sink (soak_memory.sh, web_gc.sh). Needs $top,
# the repository.

. "$top/scripts/lib/services.sh"

# Reads [-m MINUTES] [-i SECONDS] [BUILD_DIR] into minutes, interval, build and player_bin
# (PLAYER_BIN overrides the program); $1 is the default number of minutes.
looping_player_options() {
  minutes=$1
  interval=30
  shift
  local OPTIND=1 opt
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
}

# Starts the services and the program on the looping file, with the environment VAR=VALUE
# words given; sets work (its folder, removed at the end) and player (its process).
looping_player_start() {
  services_start
  work=$(mktemp -d /tmp/sorvanta-looping.XXXXXX)
  chmod 755 "$work"
  local video="$work/soak-720p.mp4"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=60" \
    -f lavfi -i "sine=frequency=997:sample_rate=48000:duration=60" -ac 2 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 192k -shortest "$video"
  # The file plays in a loop: the loop flag of the player's settings.
  local settings="$work/home/Library/Application Support/Quorvel/Sorvanta/Player"
  mkdir -p "$settings"
  echo '{"loop": true}' >"$settings/settings.json"
  env HOME="$work/home" "$@" "$player_bin" "$video" >"$work/player.log" 2>&1 &
  player=$!
  trap 'looping_player_stop; services_stop' EXIT
}

looping_player_stop() {
  kill "$player" 2>/dev/null || true
  wait "$player" 2>/dev/null || true
  rm -rf "$work"
}

# The first process below $1 (any depth) whose name begins with $2.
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

# The anonymous part of a process's PSS, in kB.
anon_kb() { awk '/^Pss_Anon:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
