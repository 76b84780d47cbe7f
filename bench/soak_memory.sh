#!/usr/bin/env bash
# The program playing a looping 720p H.264 + AAC file for a long time under a private X server
# and PulseAudio null sink, as a control room leaves it running: the PSS of each of its
# processes (the main process, WebKit's web process and its network process), read from
# /proc/PID/smaps_rollup every INTERVAL seconds, printed as a table, then each process's slope
# (least squares, MB a minute) over the samples after the first five minutes and the summed
# PSS at the end against minute 5. The anonymous part of the main and web processes' PSS (their
# heaps, which PSS of libraries shared with other WebKit processes on the machine leaves alone)
# is printed beside it, with its slopes, and the three processes' summed private memory (what
# only they map, so what other programs' use of the same libraries does not move), with its
# change from minute 5. A report, not a test: run it by hand.
#   bench/soak_memory.sh [-m MINUTES] [-i SECONDS] [BUILD_DIR]
# MINUTES defaults to 60 (-m 12 for a quick run), SECONDS to 30. PLAYER_BIN overrides the
# program (default BUILD_DIR/sorvanta-player). CPU seconds of each process and of the X server
# over the run are printed at the end. A copied program needs its window module
# (sorvanta-shell.so) and the folder page-extension/ copied beside it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/looping_player.sh"
looping_player_options 60 "$@"
looping_player_start

pss_kb() { awk '/^Pss:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
private_kb() { awk '/^Private_(Clean|Dirty|Hugetlb):/ { sum += $2 } END { print sum + 0 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); split($0, f, " "); printf "%.1f", (f[12] + f[13]) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0; }

for _ in $(seq 1 100); do
  web=$(descendant "$player" WebKitWebProces)
  net=$(descendant "$player" WebKitNetworkPr)
  [ -n "$web" ] && [ -n "$net" ] && break
  sleep 0.2
done
if [ -z "${web:-}" ]; then
  echo "the program did not start its web process" >&2
  cat "$work/player.log" >&2
  exit 1
fi
xvfb=${services_pids[0]}
xvfb_cpu0=$(cpu_s "$xvfb")

samples="$work/samples"
: >"$samples"
printf '%8s %10s %10s %10s %10s %12s %12s %12s\n' minute main_MB web_MB net_MB sum_MB main_anon_MB web_anon_MB sum_priv_MB
start=$(date +%s.%N)
for ((i = 1; i * interval <= minutes * 60; i++)); do
  sleep_until=$(echo "$start + $i * $interval" | bc)
  now=$(date +%s.%N)
  delay=$(echo "$sleep_until - $now" | bc)
  [[ "$delay" == -* ]] || sleep "$delay"
  if ! kill -0 "$player" 2>/dev/null; then
    echo "the program ended after $(echo "$i * $interval / 60" | bc -l | xargs printf '%.1f') minutes" >&2
    break
  fi
  # A web process that died and was started again is followed.
  kill -0 "$web" 2>/dev/null || web=$(descendant "$player" WebKitWebProces)
  m=$(pss_kb "$player") w=$(pss_kb "${web:-0}") n=$(pss_kb "${net:-0}")
  ma=$(anon_kb "$player") wa=$(anon_kb "${web:-0}")
  pv=$(($(private_kb "$player") + $(private_kb "${web:-0}") + $(private_kb "${net:-0}")))
  minute=$(echo "$i * $interval / 60" | bc -l)
  echo "$minute $m $w $n $ma $wa $pv" >>"$samples"
  awk -v t="$minute" -v m="$m" -v w="$w" -v n="$n" -v ma="$ma" -v wa="$wa" -v pv="$pv" \
    'BEGIN { printf "%8.1f %10.1f %10.1f %10.1f %10.1f %12.1f %12.1f %12.1f\n", t, m / 1024, w / 1024, n / 1024, (m + w + n) / 1024, ma / 1024, wa / 1024, pv / 1024 }'
done

echo
awk -v warm=5 '
  { t[NR] = $1; v[NR, 1] = $2 / 1024; v[NR, 2] = $3 / 1024; v[NR, 3] = $4 / 1024; v[NR, 4] = $5 / 1024; v[NR, 5] = $6 / 1024; s[NR] = ($2 + $3 + $4) / 1024; p[NR] = $7 / 1024 }
  END {
    split("main web network main_anon web_anon", name, " ")
    for (k = 1; k <= 5; ++k) {
      n = sx = sy = sxx = sxy = 0
      for (i = 1; i <= NR; ++i) if (t[i] > warm) { ++n; sx += t[i]; sy += v[i, k]; sxx += t[i] * t[i]; sxy += t[i] * v[i, k] }
      if (n >= 2 && n * sxx != sx * sx) printf "slope after minute %d, %-9s %8.3f MB/min (%d samples)\n", warm, name[k], (n * sxy - sx * sy) / (n * sxx - sx * sx), n
      else printf "slope after minute %d, %-9s too few samples\n", warm, name[k]
    }
    for (i = 1; i <= NR; ++i) if (t[i] >= warm) { at5 = s[i]; break }
    if (at5 > 0) printf "summed PSS: minute %.1f %.1f MB, end %.1f MB (%+.1f %%)\n", t[i], at5, s[NR], (s[NR] - at5) * 100 / at5
    if (p[i] > 0) printf "summed private: minute %.1f %.1f MB, end %.1f MB (%+.1f %%)\n", t[i], p[i], p[NR], (p[NR] - p[i]) * 100 / p[i]
  }' "$samples"
printf 'CPU seconds over the run: main %s, web %s, network %s, X server %s\n' \
  "$(cpu_s "$player")" "$(cpu_s "${web:-0}")" "$(cpu_s "${net:-0}")" \
  "$(echo "$(cpu_s "$xvfb") - $xvfb_cpu0" | bc)"
