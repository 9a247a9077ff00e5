#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# Starts the database servers the tests use and stops them again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/deps.sh
BUILD=${TREL_TEST_BUILD:-build-test}
bash scripts/dbservices.sh start
trap 'bash "$ROOT/scripts/dbservices.sh" stop' EXIT
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DTREL_SANITIZE=ON -DTREL_WERROR=ON -DTREL_BUILD_BENCH=OFF
cmake --build "$BUILD" -j"$(nproc)"
cd "$BUILD"
ctest --output-on-failure -j"$(nproc)"
