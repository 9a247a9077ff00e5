#!/usr/bin/env bash
# The manager's idle cost: CPU time and peak memory over a window (60 s by default) with the
# stand-in server running, on a Release build in a temporary installation, offscreen.
# Goals: idle CPU under 0.1 %, peak memory under 60 MB. Prints figures; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_WATCH=${1:-60}
BUILD=${TREL_BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTREL_BUILD_TESTS=OFF > /dev/null
cmake --build "$BUILD" -j"$(nproc)" --target trelgridmanage trelnode > /dev/null
WORK=$(mktemp -d)
trap 'kill $manager 2>/dev/null || true; sleep 1; rm -rf "$WORK"' EXIT
cmake --install "$BUILD" --prefix "$WORK/inst" > /dev/null 2>&1 || true
mkdir -p "$WORK/inst/bin" "$WORK/profile" "$WORK/runtime" "$WORK/tools"
cp "$BUILD/bin/trelgridmanage" "$BUILD/bin/trelnode" "$WORK/inst/bin/"
printf '#!/bin/sh\nexit 0\n' > "$WORK/tools/xdg-open"; chmod +x "$WORK/tools/xdg-open"
QT_QPA_PLATFORM=offscreen ALLUSERSPROFILE="$WORK/profile" XDG_RUNTIME_DIR="$WORK/runtime" \
  PATH="$WORK/tools:$PATH" "$WORK/inst/bin/trelgridmanage" > /dev/null 2>&1 &
manager=$!
sleep 5 # start-up and the first start settle
ticks() { awk '{print $14 + $15}' "/proc/$manager/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$SECONDS_TO_WATCH"
after=$(ticks)
hwm_kb=$(awk '/VmHWM/ {print $2}' "/proc/$manager/status")
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$manager/status")
server=$(pgrep -P "$manager" -x trelnode || true)
awk -v t=$((after - before)) -v hz="$hz" -v s="$SECONDS_TO_WATCH" -v hwm="$hwm_kb" -v rss="$rss_kb" -v srv="${server:-none}" 'BEGIN {
  cpu = t / hz;
  printf "manager idle over %d s (server pid %s running)\n", s, srv;
  printf "  CPU time   %.3f s  = %.4f %% of one core   (goal < 0.1 %%)\n", cpu, 100 * cpu / s;
  printf "  peak RSS   %.1f MB                         (goal < 60 MB)\n", hwm / 1024;
  printf "  RSS now    %.1f MB\n", rss / 1024;
}'
kill -TERM "$manager"; wait "$manager" || true
