# Sourced by scripts/test and by tests that need a display or an audio server.
# Starts a private X server with a window manager and a private PulseAudio daemon with a
# null sink, exports DISPLAY, XDG_RUNTIME_DIR and PULSE_SERVER (and an HTTPS proxy that goes
# nowhere), and ends both at exit.

services_dir=""
services_pids=()

services_stop() {
  for pid in "${services_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$services_dir" ] && [ -d "$services_dir" ]; then
    PULSE_SERVER="unix:$services_dir/pulse/native" pactl exit >/dev/null 2>&1 || true
    kill "$(cat "$services_dir/pulse/pid" 2>/dev/null)" 2>/dev/null || true
    rm -rf "$services_dir"
  fi
}

services_start() {
  services_dir=$(mktemp -d /tmp/sorvanta-services.XXXXXX)
  chmod 700 "$services_dir"
  export XDG_RUNTIME_DIR="$services_dir"
  trap services_stop EXIT

  # X server and window manager (full screen needs a window manager). The server itself
  # decides whether a display number is free: it holds the number's lock, and only then
  # writes the number to the file. Two scripts starting at the same moment may pick the same
  # free-looking number; the one whose server loses the lock goes on to the next.
  local disp pid tries
  for disp in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$disp" ] || [ -e "/tmp/.X$disp-lock" ] && continue
    : >"$services_dir/display"
    Xvfb ":$disp" -screen 0 1920x1080x24 -nolisten tcp -displayfd 3 \
      3>"$services_dir/display" >"$services_dir/xvfb.log" 2>&1 &
    pid=$!
    for tries in $(seq 1 200); do
      kill -0 "$pid" 2>/dev/null && [ ! -s "$services_dir/display" ] || break
      sleep 0.05
    done
    [ -s "$services_dir/display" ] && break
    wait "$pid" 2>/dev/null || true
  done
  services_pids+=($pid)
  export DISPLAY=":$disp"
  openbox >"$services_dir/openbox.log" 2>&1 &
  services_pids+=($!)

  # PulseAudio with a null sink; tests add their own sinks through pactl.
  mkdir -p "$services_dir/pulse"
  export PULSE_RUNTIME_PATH="$services_dir/pulse"
  export PULSE_STATE_PATH="$services_dir/pulse"
  export PULSE_SERVER="unix:$services_dir/pulse/native"
  pulseaudio --daemonize=yes --exit-idle-time=-1 -n --use-pid-file=yes \
    --load="module-null-sink sink_name=null" \
    --load="module-native-protocol-unix socket=$services_dir/pulse/native" \
    --log-target=file:"$services_dir/pulse.log" >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl set-default-sink null >/dev/null 2>&1 || true

  # HTTPS goes to a closed loopback port: the program's own start-up (the page's update check)
  # never reaches the network from a test. Tests with a local server bypass it (no_proxy).
  export https_proxy="http://127.0.0.1:9" HTTPS_PROXY="http://127.0.0.1:9"
}
