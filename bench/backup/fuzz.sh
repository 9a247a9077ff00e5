#!/usr/bin/env bash
# Builds the archive reader's libFuzzer target with clang (AddressSanitizer + UBSan) and runs it for
# a bounded time on a seed corpus of real archives.
#   bash bench/backup/fuzz.sh [SECONDS] [WORK_DIR]
# Exit 0: no finding; 1: a crash or sanitizer report (the input is kept in WORK_DIR);
# 77: clang or its fuzzer runtime is missing (a skip).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
seconds=${1:-60}
work=${2:-/tmp/trel-fuzz-backup}
command -v clang++ >/dev/null || { echo "fuzz: clang++ not found, skipped"; exit 77; }
echo 'int main(){}' | clang++ -x c++ -fsanitize=fuzzer-no-link - -o /dev/null 2>/dev/null ||
  { echo "fuzz: clang has no libFuzzer runtime, skipped"; exit 77; }
mkdir -p "$work/corpus" "$work/findings"
src=$repo/src
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$here/fuzz_reader.cpp" "$src/backup/ZipReader.cpp" "$src/backup/ZipFormat.cpp" \
  "$src/backup/ZipWorkers.cpp" "$src/platform/SafeFs_posix.cpp" "$src/platform/Executable_posix.cpp" \
  -lz -pthread -o "$work/fuzz_reader"

# Seeds: archives of the kinds the reader meets.
if [ -z "$(ls -A "$work/corpus")" ]; then
  seed=$(mktemp -d)
  mkdir -p "$seed/s/sub" "$seed/s/数据"
  printf 'hello hello hello\n' > "$seed/s/a.txt"
  printf 'x%.0s' $(seq 1 300) > "$seed/s/sub/b.txt"
  printf 'y' > "$seed/s/数据/图.txt"
  : > "$seed/s/empty"
  (cd "$seed/s" && zip -q -r "$work/corpus/infozip.zip" . && zip -q -0 -r "$work/corpus/stored.zip" . &&
    bsdtar -a -cf "$work/corpus/bsdtar.zip" .)
  python3 -c "
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('dir/', '')
    z.writestr('数据.txt', 'data' * 50)
" "$work/corpus/python.zip"
  rm -rf "$seed"
fi
cd "$work/findings"
set +e
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$work/fuzz_reader" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=1024 -print_final_stats=1 \
  "$work/corpus" 2>&1 | tee "$work/fuzz.log" | grep -E 'stat::number_of_executed_units|stat::peak_rss|ERROR|SUMMARY|Done' 
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "fuzz: FINDING (exit $status); inputs in $work/findings, log in $work/fuzz.log"
  exit 1
fi
echo "fuzz: no findings in ${seconds}s"
