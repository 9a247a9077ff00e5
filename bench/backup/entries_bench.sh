#!/usr/bin/env bash
# Peak memory of trelbackup over archives of many members: pack (with its read-back), verify and
# unpack of N small files, measured with /usr/bin/time -v on the Release build.
#   bash bench/backup/entries_bench.sh [WORK_DIR] [N:NAME_BYTES ...]
#   (default build-bench-backup/entries-work 100000:40 100000:100 1000000:255; as root the folder
#   must not be writable by others)
# NAME_BYTES is the length of each member's name (folder and file name together, at most 255 in
# the file name itself). Everything written is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_tool.sh"
work=${1:-$build/entries-work}
shift || true
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(100000:40 100000:100 1000000:255)
trap 'rm -rf "$work"' EXIT

measure() { # label command...: prints seconds and peak MB
  local label=$1
  shift
  /usr/bin/time -v -o "$work/time.log" "$@" >/dev/null 2>"$work/stderr.log" || { cat "$work/stderr.log" >&2; return 1; }
  awk -v label="$label" -F': ' '/Elapsed \(wall clock\)/ {t=$2} /Maximum resident set size/ {m=$2}
    END {printf "  %-8s %10s s  %8.1f MB peak\n", label, t, m/1024}' "$work/time.log"
}

for set in "${sets[@]}"; do
  n=${set%%:*}
  nameBytes=${set##*:}
  rm -rf "$work"
  mkdir -p "$work/src"
  python3 - "$work/src" "$n" "$nameBytes" <<'PY'
import os, sys
src, n, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for folder in range(1000):
    os.mkdir(os.path.join(src, "d%03d" % folder))
for i in range(n):
    folder = "d%03d/" % (i % 1000)
    stem = "%d-" % i
    name = stem + "n" * max(1, length - len(folder) - len(stem))
    with open(os.path.join(src, folder, name), "wb") as f:
        f.write(b"%d\n" % i)
PY
  echo "$n members, names of $nameBytes bytes:"
  measure pack "$tool" pack "$work/src" "$work/a.zip"
  measure verify "$tool" verify "$work/a.zip"
  rm -rf "$work/src"
  measure unpack "$tool" unpack "$work/a.zip" "$work/dest"
done
