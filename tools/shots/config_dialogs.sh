#!/usr/bin/env bash
# Builds the picture program for the two settings dialogs and writes their PNG files into
# docs/screenshots/ (offscreen platform, CJK fonts from fontconfig).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${TREL_SHOTS_BUILD:-build-config}
cmake -S . -B "$BUILD" > /dev/null
cmake --build "$BUILD" --target config_dialog_shots -j2 > /dev/null
QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 "$BUILD/bin/config_dialog_shots" docs/screenshots
