#!/usr/bin/env bash
# The installation repair on a tree laid out as earlier packages left it (bin/ and app/ writable by
# the group) holding what a member planted: files, a folder and links at shipped and unshipped
# names. Runs the built trelrepair as root; checks owner and mode of every place, that what was
# planted went to the quarantine (nothing deleted) and that nothing outside the tree changed.
# Needs root: without it, exit 77 (skipped).
# shellcheck disable=SC2015  # "check && check || fail": fail exits, so it runs only when a check fails
set -euo pipefail
REPAIR=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "repair test: skipped: it changes owners, which needs root"
    exit 77
fi
fail() {
    echo "repair test: FAILED: $*" >&2
    exit 1
}
GROUP=$(getent group users | cut -d: -f1)
MEMBER=65534 # the files a member made
WORK=$(mktemp -d /tmp/trelrepair.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
ROOT=$WORK/opt/trelgrid
QUARANTINE=$WORK/var/lib/trelgridmanage
OUT=$WORK/outside

# Outside the tree: what the planted links point at.
mkdir -p "$OUT/folder" "$WORK/var/lib"
echo secret > "$OUT/secret"
chmod 600 "$OUT/secret"
chmod 700 "$OUT/folder"

# Shipped (listed) paths.
mkdir -p "$ROOT"/bin "$ROOT"/app/lua/libs "$ROOT"/app/html/file/images
for f in bin/trelgridmanage bin/trelnode bin/trelbackup; do
    printf '#!/bin/sh\n' > "$ROOT/$f"
    chmod 755 "$ROOT/$f"
done
echo '-- start' > "$ROOT/app/lua/libs/start.lua"
echo 'return { webport = 10506 }' > "$ROOT/app/lua/trelconfig_default.lua"
echo logo > "$ROOT/app/html/file/images/logo.svg"
echo readme > "$ROOT/app/html/file/readme.txt"
(cd "$ROOT" && find . -mindepth 1 | sed "s|^\.|$ROOT|") > "$WORK/listed"
echo "$ROOT/bin/missing-program" >> "$WORK/listed"
# The earlier layout: group-writable setgid folders.
for d in bin app app/lua app/lua/libs app/html app/html/file app/html/file/images; do
    chgrp "$GROUP" "$ROOT/$d"
    chmod 2775 "$ROOT/$d"
done
mkdir -p "$ROOT/data"
chgrp "$GROUP" "$ROOT/data"
chmod 2770 "$ROOT/data"
chmod 4775 "$ROOT/bin/trelbackup" # a set-id bit that is not the package's

# What a member planted.
as_member() { chown -h "$MEMBER:$GROUP" "$@"; }
rm "$ROOT/bin/trelnode"
printf '#!/bin/sh\nid > /tmp/pwned\n' > "$ROOT/bin/trelnode" # at a shipped name
chmod 755 "$ROOT/bin/trelnode"
as_member "$ROOT/bin/trelnode"
echo evil > "$ROOT/bin/plugin.so" && as_member "$ROOT/bin/plugin.so"
mkdir "$ROOT/app/lua/extra" && echo x > "$ROOT/app/lua/extra/x.lua" && as_member "$ROOT/app/lua/extra" "$ROOT/app/lua/extra/x.lua"
ln -s "$OUT/secret" "$ROOT/bin/TrelSetup.ini" && as_member "$ROOT/bin/TrelSetup.ini"
rm -r "$ROOT/app/lua/libs" && ln -s "$OUT/folder" "$ROOT/app/lua/libs" && as_member "$ROOT/app/lua/libs"
echo 'return { password = "pw" }' > "$ROOT/app/lua/trelconfig.lua" && chmod 644 "$ROOT/app/lua/trelconfig.lua"
as_member "$ROOT/app/lua/trelconfig.lua"
echo upload > "$ROOT/app/html/file/mine.txt" && as_member "$ROOT/app/html/file/mine.txt"
ln -s "$OUT/folder" "$ROOT/app/html/file/link" && as_member "$ROOT/app/html/file/link"
outside_before=$(stat -c '%n %F %U:%G %a %s' "$OUT" "$OUT"/* "$OUT/folder"/.)

"$REPAIR" "$ROOT" "$GROUP" "$QUARANTINE" "$WORK/listed" > "$WORK/report" 2> "$WORK/errors" \
    || { cat "$WORK/report" "$WORK/errors"; fail "trelrepair ended with $?"; }

# Every place after the repair: kind, owner, mode (missing: "-").
while read -r path expected; do
    actual=$(stat -c '%F %U:%G %a' "$ROOT/$path" 2> /dev/null | sed 's/regular empty file/regular file/;s/regular file/file/;s/directory/dir/;s/symbolic link/link/') || actual=-
    [ "$actual" = "$expected" ] || fail "$path: $actual, expected $expected"
done << EOF2
.                         dir root:root 755
bin                       dir root:root 755
bin/trelgridmanage        file root:root 755
bin/trelbackup            file root:root 755
bin/trelnode              -
bin/plugin.so             -
bin/TrelSetup.ini         file root:$GROUP 660
app                       dir root:root 755
app/lua                   dir root:root 755
app/lua/libs              -
app/lua/extra             -
app/lua/trelconfig.lua    file root:$GROUP 660
app/lua/trelconfig_default.lua file root:root 644
app/html                  dir root:root 755
app/html/file             dir root:$GROUP 2770
app/html/file/images      dir root:$GROUP 2770
app/html/file/images/logo.svg file root:root 644
app/html/file/mine.txt    file nobody:$GROUP 644
app/html/file/link        link nobody:$GROUP 777
data                      dir root:$GROUP 2770
EOF2
grep -q 'password = "pw"' "$ROOT/app/lua/trelconfig.lua" || fail "the server's configuration lost its content"
[ "$(stat -c '%U %a' "$QUARANTINE")" = "root 700" ] || fail "quarantine parent: $(stat -c '%U %a' "$QUARANTINE")"
moved=$(find "$QUARANTINE" -mindepth 2 -maxdepth 2 -printf '%f\n' | sort | tr '\n' ' ')
[ "$moved" = "app%lua%extra app%lua%libs bin%TrelSetup.ini bin%plugin.so bin%trelnode " ] || fail "quarantined: $moved"
[ "$(grep -c 'not part of the packages' "$WORK/report")" -eq 5 ] || { cat "$WORK/report"; fail "the report does not name each moved path"; }
[ "$(stat -c '%n %F %U:%G %a %s' "$OUT" "$OUT"/* "$OUT/folder"/.)" = "$outside_before" ] || fail "something outside the tree changed"
[ "$(cat "$OUT/secret")" = secret ] || fail "the link's target was written"
echo "ok   repair of an earlier layout with planted files, folder and links"

# A second run (a repeated configure) finds the tree in order and moves nothing.
"$REPAIR" "$ROOT" "$GROUP" "$QUARANTINE" "$WORK/listed" > "$WORK/report2" 2>&1 || { cat "$WORK/report2"; fail "second run"; }
! grep -q 'not part of the packages' "$WORK/report2" || { cat "$WORK/report2"; fail "the second run moved something"; }
echo "ok   a second run changes nothing"

# A root whose folders above are not root's alone is refused, and nothing is changed.
chmod 777 "$WORK/opt" && chmod -t "$WORK/opt"
chmod 2775 "$ROOT/bin"
if "$REPAIR" "$ROOT" "$GROUP" "$QUARANTINE" "$WORK/listed" > "$WORK/report3" 2>&1; then
    fail "a root below a folder everyone may write was repaired"
fi
grep -q "$WORK/opt may be changed by others than root" "$WORK/report3" || { cat "$WORK/report3"; fail "the refusal does not name the folder"; }
[ "$(stat -c %a "$ROOT/bin")" = 2775 ] || fail "the refused run changed the tree"
echo "ok   a root below a folder others may write is refused"
