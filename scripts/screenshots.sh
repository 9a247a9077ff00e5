#!/usr/bin/env bash
# Runs the manager on a demo installation under Xvfb with a window manager (openbox), a
# notification area (trayer) and CJK fonts, and saves what a person sees into docs/screenshots/:
# the main window with the server running and stopped, the tray menu, and the About box.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${TREL_DEMO_BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_BUILD_TESTS=OFF -DTREL_BUILD_BENCH=OFF > /dev/null
cmake --build "$BUILD" -j"$(nproc)" > /dev/null
OUT="$PWD/docs/screenshots"
mkdir -p "$OUT"
WORK=$(mktemp -d)
cmake --install "$BUILD" --prefix "$WORK/install" > /dev/null
mkdir -p "$WORK/profile" "$WORK/runtime"
chmod 700 "$WORK/runtime"

export DISPLAY=:${TREL_SHOT_DISPLAY:-97}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  sleep 1
  rm -rf "$WORK"
}
trap cleanup EXIT

Xvfb "$DISPLAY" -screen 0 1024x600x24 -nolisten tcp > /dev/null 2>&1 & pids+=($!)
sleep 1
openbox > /dev/null 2>&1 & pids+=($!)
trayer --edge bottom --align right --widthtype request --height 28 --SetDockType true --transparent false \
  --tint 0xdddddd > /dev/null 2>&1 & pids+=($!)
sleep 1

export ALLUSERSPROFILE="$WORK/profile" XDG_RUNTIME_DIR="$WORK/runtime" XDG_STATE_HOME="$WORK/state" LANG=C.UTF-8
"$WORK/install/bin/trelgridmanage" > "$WORK/manager.log" 2>&1 & manager=$!
pids+=("$manager")
sleep 4

shot() { # window file: the window with its frame
  sleep 0.7
  import -frame -window "$1" "$2"
}
# trayer's own window is the one that sits at the bottom of the screen; the icon is its right end.
tray_icon_centre() {
  local best=0 bx=0 by=0
  for id in $(xdotool search --class trayer); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    if [ "$Y" -gt "$best" ]; then best=$Y; bx=$((X + WIDTH - 12)); by=$((Y + HEIGHT / 2)); fi
  done
  echo "$bx $by"
}

# A left click on the tray icon shows the window.
read -r tx ty < <(tray_icon_centre)
xdotool mousemove "$tx" "$ty" click 1
sleep 2
# The visible one: Qt keeps hidden helper windows of the same name.
window=$(xdotool search --sync --onlyvisible --limit 1 --name '^岚拓网格服务器$' | head -1)
shot "$window" "$OUT/main-running.png"

# "停止" sits at the top of the panel, right of the side picture.
xdotool mousemove --window "$window" 240 36
sleep 0.3
xdotool click 1
sleep 1
shot "$window" "$OUT/main-stopped.png"

# The tray menu: a right click on the icon.
xdotool mousemove "$tx" "$ty" click 3
sleep 1.2
import -window root "$WORK/screen.png"
convert "$WORK/screen.png" -crop 260x420+$((tx - 248))+$((ty - 406)) +repage "$OUT/tray-menu.png"

# The About box: the second item from the bottom of the menu.
xdotool key Up Up Return
sleep 1.5
about=$(xdotool search --sync --limit 1 --name '^关于$' | head -1)
shot "$about" "$OUT/about.png"
xdotool key Return
sleep 0.5

kill -TERM "$manager"
wait "$manager" || true
echo "Screenshots in $OUT:"
ls -1 "$OUT"
