#!/usr/bin/env bash
# The large-archive row of the backup benchmark: a 5 GiB folder (a sparse 4 GiB + 1 byte file with
# data at its start, edge and end, 768 MiB of incompressible bytes, 256 MiB of text) packed,
# verified and unpacked by trelbackup, beside Info-ZIP zip/unzip and bsdtar. Wall seconds and peak
# memory (/usr/bin/time). trelbackup's pack includes its read-back and syncs; the peers' outputs
# are synced with `sync -f` inside their timed run, so every row ends with the data on disk.
# Needs about 16 GB free below WORK_DIR; everything written is removed at the end.
#   bash bench/backup/zip64_bench.sh [WORK_DIR]
#   (default build-bench-backup/zip64-work; as root the folder must not be writable by others)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_tool.sh"
work=${1:-$build/zip64-work}

src=$work/src
out=$work/out
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$src" "$out"
python3 - "$src" <<'PY'
import os, random, sys
src = sys.argv[1]
with open(os.path.join(src, "sparse.bin"), "wb") as f:
    f.truncate((4 << 30) + 1)
    for at, data in ((0, b"head"), (0xFFFFFFFE, b"edge"), (4 << 30, b"z")):
        f.seek(at)
        f.write(data)
rng = random.Random(5)
with open(os.path.join(src, "noise.bin"), "wb") as f:
    for _ in range(768):
        f.write(rng.randbytes(1 << 20))
words = "server upload report 网格 服务器 上传 文件 报告 数据 备份".split()
line = lambda: ("%06d %s\n" % (rng.randrange(10**6), " ".join(rng.choices(words, k=9)))).encode()
block = b"".join(line() for _ in range(20000))
with open(os.path.join(src, "uploads.log"), "wb") as f:
    written = 0
    while written < (256 << 20):
        f.write(block)
        written += len(block)
PY
bytes=$(find "$src" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')

row() {
  printf "%-7s %-12s %8.2f %10s %12s %9.1f\n" "$1" "$2" "$secs" \
    "$(awk -v a="$3" -v s="$secs" 'BEGIN {if (a > 0) printf "%.2f", s/a; else print "-"}')" "$4" \
    "$(awk -v r="$rss" 'BEGIN {print r/1024}')"
}

printf "5 GiB folder: %d bytes (%s on disk)\n" "$bytes" "$(du -sh "$src" | cut -f1)"
printf "%-7s %-12s %8s %10s %12s %9s\n" op tool seconds "trel x" "archive B" "peak MB"
for t in trelbackup infozip bsdtar; do
  archive=$out/$t.zip
  sync
  case $t in
    trelbackup) run "$tool" pack "$src" "$archive" ;;
    infozip) run bash -c 'cd "$1" && zip -r -6 -q "$2" . && sync -f "$2"' _ "$src" "$archive" ;;
    bsdtar) run bash -c 'bsdtar -a -cf "$2" -C "$1" . && sync -f "$2"' _ "$src" "$archive" ;;
  esac
  [ "$t" = trelbackup ] && packSecs=$secs
  row pack "$t" "$packSecs" "$(stat -c %s "$archive")"
done
sync
run "$tool" verify "$out/trelbackup.zip"
row verify trelbackup 0 -
for t in trelbackup infozip bsdtar; do
  dest=$out/unpacked
  rm -rf "$dest"
  mkdir -p "$dest"
  sync
  case $t in
    trelbackup) run "$tool" unpack "$out/trelbackup.zip" "$dest" ;;
    infozip) run bash -c 'unzip -q -o "$1" -d "$2" && sync -f "$2"' _ "$out/trelbackup.zip" "$dest" ;;
    bsdtar) run bash -c 'bsdtar -xf "$1" -C "$2" && sync -f "$2"' _ "$out/trelbackup.zip" "$dest" ;;
  esac
  [ "$t" = trelbackup ] && unpackSecs=$secs
  row unpack "$t" "$unpackSecs" -
  cmp "$src/noise.bin" "$dest/noise.bin"
  cmp "$src/sparse.bin" "$dest/sparse.bin"
done
echo "('trel x' = that tool's seconds / trelbackup's seconds; every tool unpacks trelbackup's archive)"
