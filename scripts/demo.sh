#!/usr/bin/env bash
# Builds the manager and the stand-in server, lays out a demo installation inside the build
# tree and starts the manager on it. Nothing machine-wide is touched: the server data folder
# lives below the demo folder too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${TREL_DEMO_BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_WERROR=ON -DTREL_BUILD_TESTS=OFF -DTREL_BUILD_BENCH=OFF
cmake --build "$BUILD" -j"$(nproc)"
DEMO="$PWD/$BUILD/demo"
cmake --install "$BUILD" --prefix "$DEMO" > /dev/null
mkdir -p "$DEMO/profile"
echo "Built: $(ls "$BUILD/bin" | tr '\n' ' ')"
echo "Demo installation: $DEMO (server data in $DEMO/profile/trelgridserver)"
if [ ! -x "$DEMO/bin/trelgridmanage" ]; then
  echo "The manager is not built yet; nothing to start."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting the manager on the offscreen platform (end it with Ctrl+C)."
  export QT_QPA_PLATFORM=offscreen
fi
export ALLUSERSPROFILE="$DEMO/profile"
# The server log stays in the demo as well.
export XDG_STATE_HOME="$DEMO/state"
exec "$DEMO/bin/trelgridmanage"
