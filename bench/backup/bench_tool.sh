# Sourced by the backup benchmarks after they set $here (this folder): builds the Release
# trelbackup into $build (TREL_BENCH_BUILD, default build-bench-backup) and sets $repo and $tool.
# run COMMAND...: wall seconds and peak RSS (kB) of one run into $secs / $rss; its logs go to $out.
repo=$(cd "$here/../.." && pwd)
build=${TREL_BENCH_BUILD:-$repo/build-bench-backup}

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTREL_SANITIZE=OFF -DTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target trelbackup -j2 >/dev/null
tool=$build/bin/trelbackup

run() {
  local log=$out/time.log
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$out/stderr.log" || { cat "$out/stderr.log" >&2; return 1; }
  read -r secs rss < "$log"
}
