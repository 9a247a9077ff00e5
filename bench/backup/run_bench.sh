#!/usr/bin/env bash
# Pack and unpack benchmark of the backup archives beside Info-ZIP zip/unzip, bsdtar and Python's
# zipfile, on two generated corpora. Prints one table; no assertions.
# trelbackup's pack includes reading the archive back (its "verify" row is that read-back alone);
# its unpack syncs the files before renaming them: "unpack" with one sync of the file system (the
# default), "unpack-each" with every file synced on its own, "unpack-nosync" without syncing (the
# difference to "unpack" is the cost of syncing). The other tools' unpack rows include "sync -f" of
# their output. Every tool starts with dirty data flushed.
#   bash bench/backup/run_bench.sh [WORK_DIR]
#   (default build-bench-backup/bench-work, where the corpora stay for the next run; as root the
#   folder must not be writable by others, as trelbackup refuses paths another user could change)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_tool.sh"
work=${1:-$build/bench-work}
corpora=${TREL_BENCH_CORPORA:-mixed small}  # e.g. TREL_BENCH_CORPORA=small for the small files alone
python3 "$here/make_corpus.py" "$work" $corpora
out=$work/out
mkdir -p "$out"

printf "%-8s %-6s %-16s %8s %9s %10s %12s %9s\n" corpus op tool seconds "MB/s" "trel x" "archive B" "peak MB"
for corpus in $corpora; do
  src=$work/$corpus
  bytes=$(find "$src" -type f ! -name .done -printf '%s\n' | awk '{s+=$1} END {print s}')
  mb=$(awk -v b="$bytes" 'BEGIN {print b/1048576}')
  declare -A packSecs=() unpackSecs=()
  for t in trelbackup infozip bsdtar python verify; do
    archive=$out/$corpus-$t.zip
    rm -f "$archive"
    sync
    case $t in
      verify) archive=$out/$corpus-trelbackup.zip; run "$tool" verify "$archive" ;;
      trelbackup) run "$tool" pack "$src" "$archive" ;;
      infozip) run bash -c 'cd "$1" && zip -r -6 -q "$2" . -x .done' _ "$src" "$archive" ;;
      bsdtar) run bsdtar -a -cf "$archive" -C "$src" --exclude .done . ;;
      python) run python3 "$here/py_zip.py" pack "$src" "$archive" ;;
    esac
    packSecs[$t]=$secs
    op=pack
    [ "$t" = verify ] && op=check
    printf "%-8s %-6s %-16s %8.2f %9.1f %10s %12d %9.1f\n" "$corpus" "$op" "$t" "$secs" \
      "$(awk -v m="$mb" -v s="$secs" 'BEGIN {print m/s}')" \
      "$(awk -v a="${packSecs[trelbackup]}" -v s="$secs" 'BEGIN {printf "%.2f", s/a}')" \
      "$(stat -c %s "$archive")" "$(awk -v r="$rss" 'BEGIN {print r/1024}')"
  done
  # Every tool unpacks the same archive (ours), into a fresh folder.
  for t in trelbackup trelbackup-each trelbackup-nosync infozip bsdtar python; do
    dest=$out/$corpus-unpacked
    rm -rf "$dest"
    mkdir -p "$dest"
    sync
    archive=$out/$corpus-trelbackup.zip
    case $t in
      trelbackup) run "$tool" unpack "$archive" "$dest" ;;
      trelbackup-each) run "$tool" unpack --sync=each "$archive" "$dest" ;;
      trelbackup-nosync) run "$tool" unpack --sync=none "$archive" "$dest" ;;
      # The peers' output is synced as ours is (one sync of the file system), so that every row
      # ends with the files on disk.
      infozip) run bash -c 'unzip -q -o "$1" -d "$2" && sync -f "$2"' _ "$archive" "$dest" ;;
      bsdtar) run bash -c 'bsdtar -xf "$1" -C "$2" && sync -f "$2"' _ "$archive" "$dest" ;;
      python) run bash -c 'python3 "$3" unpack "$1" "$2" && sync -f "$2"' _ "$archive" "$dest" "$here/py_zip.py" ;;
    esac
    unpackSecs[$t]=$secs
    printf "%-8s %-6s %-16s %8.2f %9.1f %10s %12s %9.1f\n" "$corpus" unpack "$t" "$secs" \
      "$(awk -v m="$mb" -v s="$secs" 'BEGIN {print m/s}')" \
      "$(awk -v a="${unpackSecs[trelbackup]}" -v s="$secs" 'BEGIN {printf "%.2f", s/a}')" \
      "-" "$(awk -v r="$rss" 'BEGIN {print r/1024}')"
  done
  rm -rf "$out/$corpus-unpacked"
  echo "($corpus: $(find "$src" -type f ! -name .done | wc -l) files, $(printf %.1f "$mb") MB; 'trel x' = that tool's seconds / trelbackup's seconds)"
done

# The large-archive row: a 5 GiB folder beside Info-ZIP and bsdtar (TREL_BENCH_ZIP64=0 leaves it out).
if [ "${TREL_BENCH_ZIP64:-1}" != 0 ]; then
  echo
  TREL_BENCH_BUILD=$build bash "$here/zip64_bench.sh" "$work/zip64"
fi
