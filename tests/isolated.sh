#!/usr/bin/env bash
# Runs a test in a PID and network namespace of its own when the machine allows it, so that
# trelnode processes and ports of other programs on the machine cannot disturb it (the watchdog
# counts every trelnode it can see). Elsewhere the test runs as it is, under its CTest lock.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
    unshare --pid --fork --mount-proc --net true 2>/dev/null; then
    exec unshare --pid --fork --mount-proc --net bash -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
exec "$@"
