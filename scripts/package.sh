#!/usr/bin/env bash
# Builds the Debian packages trelgridmanage and trelgrid-demo-server from a Release build
# (default folder build-pkg/, or $TREL_PACKAGE_BUILD) and lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${TREL_PACKAGE_BUILD:-build-pkg}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTREL_BUILD_TESTS=OFF -DTREL_BUILD_BENCH=OFF
cmake --build "$BUILD" -j"$(nproc)"
rm -f "$BUILD"/*.deb
(cd "$BUILD" && cpack -G DEB)
ls -1 "$BUILD"/*.deb
