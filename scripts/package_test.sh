#!/usr/bin/env bash
# The Debian packages as a user meets them. Builds both packages, checks their file lists, control
# fields, desktop entry, AppStream metadata and lintian; installs them on this machine; runs the
# installed manager offscreen as an unprivileged member of group trelgrid (in its own PID and
# network namespaces, so no other server or port on the machine is seen), driven from inside by
# tests/package/ManagerDriver.cpp; checks what it did; checks that membership of the group never
# gives root's powers (owners and modes of every shipped path, programs and app/ files members
# cannot replace, a repeated configure that a member's link swaps cannot steer, root's programs
# refusing the shared installation, archives members cannot delete for each other); then removes,
# purges and deletes the users, leaving the machine as it was. With TREL_OLD_PACKAGES (a folder
# holding the packages of an earlier version, whose bin/ and app/ the group could write), it also
# installs those, plants what a member could, upgrades and checks the repaired installation.
#
# Needs root: without it, exit 77 (skipped). Any failed check: a message and exit 1.
# TREL_PACKAGE_BUILD: the package build folder (default build-pkg).
# TREL_OLD_PACKAGES: a folder with earlier trelgridmanage_*.deb and trelgrid-demo-server_*.deb.
# shellcheck disable=SC2015  # "check && check || fail": fail exits, so it runs only when a check fails
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE=$PWD

if [ "$(id -u)" -ne 0 ]; then
    echo "package test: skipped: it installs packages and adds a user, which needs root"
    exit 77
fi

# One run at a time on a machine.
exec 9> /run/lock/trelgrid-package-test.lock
flock 9

USER_NAME=trelpkgtest
OTHER_NAME=trelpkgother
MATE_NAME=trelpkgmate
VERSION=$(sed -n 's/^project(trelgridmanage VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-$(sed -n 's/^set(TREL_DEBIAN_REVISION \([0-9]*\))/\1/p' packaging/Packaging.cmake)
OLD_PACKAGES=${TREL_OLD_PACKAGES:-}
BUILD=${TREL_PACKAGE_BUILD:-build-pkg}
case "$BUILD" in /*) ;; *) BUILD=$SOURCE/$BUILD ;; esac

fail() {
    echo "package test: FAILED: $*" >&2
    exit 1
}
ok() { echo "ok   $*"; }

installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2> /dev/null | grep -q '^[a-z][^n]'; }

# Refuse to run where any of it is present already: it would be changed and then deleted.
for package in trelgridmanage trelgrid-demo-server; do
    if installed "$package"; then
        fail "$package is installed on this machine; remove it first (the test purges what it installs)"
    fi
done
for place in /opt/trelgrid /var/lib/trelgridmanage /etc/xdg/autostart/trelgridmanage.desktop; do
    [ ! -e "$place" ] || fail "$place exists already; the test would delete it"
done
# An empty shared folder (left by a program run as root, say) is taken over and put back at the end.
RESTORE=()
for place in /var/lib/trelgridserver /var/backups/trelbackup; do
    if [ -e "$place" ]; then
        [ -d "$place" ] && [ -z "$(ls -A "$place")" ] || fail "$place exists and is not empty; the test would delete it"
        RESTORE+=("$place $(stat -c '%a %U %G' "$place")")
    fi
done
restore_places() {
    local entry place mode owner group
    for entry in "${RESTORE[@]}"; do
        read -r place mode owner group <<< "$entry"
        if [ ! -e "$place" ]; then
            mkdir -p "$place" && chown "$owner:$group" "$place" && chmod "$mode" "$place" \
                || echo "package test: could not put back $place" >&2
        fi
    done
}
! getent group trelgrid > /dev/null || fail "the group trelgrid exists already"
for user in "$USER_NAME" "$OTHER_NAME" "$MATE_NAME"; do
    ! getent passwd "$user" > /dev/null || fail "the user $user exists already"
done

WORK=$(mktemp -d /tmp/trelpkg.XXXXXX)
NAMESPACE_PID=
cleanup() {
    local status=$?
    if [ -n "$NAMESPACE_PID" ] && kill -0 "$NAMESPACE_PID" 2> /dev/null; then
        # Killing the namespace's first process (the manager) ends everything in it.
        for pid in $(ps -o pid= --ppid "$NAMESPACE_PID"); do
            kill -KILL "$pid" 2> /dev/null || true
        done
        wait "$NAMESPACE_PID" 2> /dev/null || true
    fi
    for package in trelgrid-demo-server trelgridmanage; do
        if installed "$package"; then
            DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$package" > /dev/null 2>&1 \
                || echo "package test: could not purge $package" >&2
        fi
    done
    for user in "$USER_NAME" "$OTHER_NAME" "$MATE_NAME"; do
        if getent passwd "$user" > /dev/null; then
            userdel -r "$user" 2> /dev/null || echo "package test: could not delete the user $user" >&2
        fi
        # The runtime folder the manager makes for a user without XDG_RUNTIME_DIR.
        rm -rf "/tmp/runtime-$user"
    done
    rm -rf "$WORK"
    restore_places
    exit "$status"
}
trap cleanup EXIT

# --- Build ---------------------------------------------------------------------------------------
TREL_PACKAGE_BUILD=$BUILD bash scripts/package.sh > "$WORK/build.log" 2>&1 \
    || { tail -30 "$WORK/build.log"; fail "building the packages"; }
MANAGER_DEB=$BUILD/trelgridmanage_${VERSION}_amd64.deb
DEMO_DEB=$BUILD/trelgrid-demo-server_${VERSION}_amd64.deb
[ -f "$MANAGER_DEB" ] && [ -f "$DEMO_DEB" ] || fail "packages not found: $MANAGER_DEB $DEMO_DEB"
ok "packages built: $(basename "$MANAGER_DEB") $(basename "$DEMO_DEB")"

# --- File lists ----------------------------------------------------------------------------------
contents() { # every entry that is not a folder, "path" or "path -> target"
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); sub(/^\./, ""); print }' | sort
}
cat > "$WORK/manager.expected" << 'EOF'
/opt/trelgrid/bin/trelbackup
/opt/trelgrid/bin/trelgridmanage
/usr/bin/trelbackup -> /opt/trelgrid/bin/trelbackup
/usr/lib/trelgridmanage/trelrepair
/usr/share/applications/trelgridmanage.desktop
/usr/share/doc/trelgridmanage/changelog.Debian.gz
/usr/share/doc/trelgridmanage/copyright
/usr/share/icons/hicolor/48x48/apps/trelgridmanage.png
/usr/share/icons/hicolor/scalable/apps/trelgridmanage.svg
/usr/share/lintian/overrides/trelgridmanage
/usr/share/man/man1/trelbackup.1.gz
/usr/share/metainfo/org.trelgrid.trelgridmanage.metainfo.xml
EOF
cat > "$WORK/demo.expected" << 'EOF'
/opt/trelgrid/app/html/file/images/logo.svg
/opt/trelgrid/app/html/file/readme.txt
/opt/trelgrid/app/html/file/欢迎.txt
/opt/trelgrid/app/lua/libs/start.lua
/opt/trelgrid/app/lua/trelconfig_default.lua
/opt/trelgrid/bin/treldb.sqlite3
/opt/trelgrid/bin/trelnode
/usr/share/doc/trelgrid-demo-server/changelog.Debian.gz
/usr/share/doc/trelgrid-demo-server/copyright
/usr/share/lintian/overrides/trelgrid-demo-server
EOF
contents "$MANAGER_DEB" > "$WORK/manager.actual"
contents "$DEMO_DEB" > "$WORK/demo.actual"
diff -u <(LC_ALL=C sort "$WORK/manager.expected") <(LC_ALL=C sort "$WORK/manager.actual") \
    || fail "trelgridmanage holds other files than expected"
diff -u <(LC_ALL=C sort "$WORK/demo.expected") <(LC_ALL=C sort "$WORK/demo.actual") \
    || fail "trelgrid-demo-server holds other files than expected"
ok "file lists"

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$MANAGER_DEB" Recommends)" = "gnome-shell-extension-appindicator, xdg-utils" ] \
    || fail "Recommends of trelgridmanage: $(field "$MANAGER_DEB" Recommends)"
for dependency in adduser libqt6widgets6 libcurl4 zlib1g; do
    field "$MANAGER_DEB" Depends | tr ',' '\n' | grep -q "^ *$dependency\b" \
        || fail "trelgridmanage does not depend on $dependency: $(field "$MANAGER_DEB" Depends)"
done
for dependency in "trelgridmanage (= $VERSION)" libsqlite3-0 libpq5 libmariadb3; do
    field "$DEMO_DEB" Depends | tr ',' '\n' | grep -qF " $dependency" \
        || field "$DEMO_DEB" Depends | tr ',' '\n' | grep -q "^$dependency" \
        || fail "trelgrid-demo-server does not depend on $dependency: $(field "$DEMO_DEB" Depends)"
done
ok "control fields: Depends (from the binaries and adduser), Recommends"

# --- Validators ----------------------------------------------------------------------------------
dpkg-deb -x "$MANAGER_DEB" "$WORK/tree"
desktop-file-validate "$WORK/tree/usr/share/applications/trelgridmanage.desktop" || fail "desktop-file-validate"
grep -qx 'Exec=/opt/trelgrid/bin/trelgridmanage' "$WORK/tree/usr/share/applications/trelgridmanage.desktop" \
    || fail "the menu entry does not start /opt/trelgrid/bin/trelgridmanage"
appstreamcli validate --no-net "$WORK/tree/usr/share/metainfo/org.trelgrid.trelgridmanage.metainfo.xml" \
    > "$WORK/appstream.log" 2>&1 || { cat "$WORK/appstream.log"; fail "appstreamcli validate --no-net"; }
png_size=$(python3 -c 'import struct, sys; print("%dx%d" % struct.unpack(">II", open(sys.argv[1], "rb").read(24)[16:24]))' \
    "$WORK/tree/usr/share/icons/hicolor/48x48/apps/trelgridmanage.png")
[ "$png_size" = 48x48 ] || fail "the PNG icon is $png_size, not 48x48"
lintian --fail-on error --tag-display-limit 0 "$MANAGER_DEB" "$DEMO_DEB" > "$WORK/lintian.log" 2>&1 \
    || { cat "$WORK/lintian.log"; fail "lintian reports errors"; }
grep -E '^(W|E):' "$WORK/lintian.log" | sed 's/^/     lintian: /' || true
ok "desktop-file-validate, appstreamcli validate --no-net, lintian without errors"

# --- Install -------------------------------------------------------------------------------------
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$MANAGER_DEB" "$DEMO_DEB" \
    > "$WORK/install.log" 2>&1 || { tail -30 "$WORK/install.log"; fail "apt-get install of both packages"; }
getent group trelgrid > /dev/null || fail "the group trelgrid was not created"

# check_layout: the owner and mode of every path the packages list, and of the run-time places.
# Shipped: root's, writable by no one else (folders 0755, programs 0755, other files 0644). The
# group writes only the run-time places, and nothing is open to others there.
kind_owner_mode() { { stat -c '%F %U:%G %a' "$1" 2>&1 || true; } | sed 's/^regular empty file/regular/;s/^regular file/regular/'; }
check_layout() {
    local path expected actual
    cat > "$WORK/places.expected" << 'EOF'
/opt/trelgrid/bin/TrelSetup.ini         regular root:trelgrid 660
/opt/trelgrid/app/lua/trelconfig.lua    regular root:trelgrid 660
/opt/trelgrid/data                      directory root:trelgrid 2770
/opt/trelgrid/app/html/file             directory root:trelgrid 2770
/opt/trelgrid/app/html/file/images      directory root:trelgrid 2770
/var/lib/trelgridserver                 directory root:trelgrid 2770
/var/backups/trelbackup                 directory root:trelgrid 3770
/usr/lib/trelgridmanage/trelrepair      regular root:root 700
EOF
    while read -r path expected; do
        actual=$(kind_owner_mode "$path")
        [ "$actual" = "$expected" ] || fail "$path: $actual, expected $expected"
    done < "$WORK/places.expected"
    while read -r path; do
        grep -q "^$path " "$WORK/places.expected" && continue
        actual=$(kind_owner_mode "$path")
        case "$actual" in
            "directory root:root 755" | "regular root:root 755" | "regular root:root 644" | "symbolic link root:root 777") ;;
            *) fail "shipped $path: $actual" ;;
        esac
    done < <(dpkg-query -L trelgridmanage trelgrid-demo-server | grep -v -e '^/\.$' -e '^$')
}
check_layout
ok "installed; group trelgrid; every shipped path root's and closed to the group; run-time places as the table"

# --- The manager as an ordinary member of the group ---------------------------------------------
useradd --create-home --shell /bin/sh --groups trelgrid "$USER_NAME"
USER_HOME=$(getent passwd "$USER_NAME" | cut -d: -f6)
chmod 755 "$WORK"
mkdir -p "$WORK/stub"
# The browser opener: records the address instead of opening a browser.
cat > "$WORK/stub/xdg-open" << 'EOF'
#!/bin/sh
echo "$@" >> "$TREL_BROWSER_LOG"
EOF
chmod 755 "$WORK/stub/xdg-open"
# shellcheck disable=SC2046  # the flags pkg-config prints are separate words
g++ -std=c++17 -shared -fPIC -O1 -o "$WORK/driver.so" tests/package/ManagerDriver.cpp \
    $(pkg-config --cflags --libs Qt6Widgets) || fail "building the driver"

show_run() {
    echo "--- driver log"
    cat "$1/driver.log" 2> /dev/null || true
    echo "--- manager output"
    cat "$1/manager.out"
}

# run_manager USER OUT [VARIABLE=VALUE ...]: the installed manager as USER, offscreen, driven by
# the driver (its log in OUT/driver.log), until the driver is done; then the close message
# (SIGTERM), after which the manager must end with 0.
run_manager() {
    local user=$1 out=$2
    shift 2
    mkdir -p "$out"
    chown "$user" "$out"
    # shellcheck disable=SC2016  # expanded by the inner shell from its arguments
    unshare --pid --fork --mount-proc --net -- sh -c '
        ip link set lo up || exit 3
        user=$1 out=$2 stub=$3 driver=$4
        shift 4
        exec setpriv --reuid="$user" --regid="$user" --init-groups --reset-env \
            env QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL=C.UTF-8 PATH="$stub:/usr/bin:/bin" \
            LD_PRELOAD="$driver" TREL_DRIVER_LOG="$out/driver.log" TREL_BROWSER_LOG="$out/browser.log" "$@" \
            /opt/trelgrid/bin/trelgridmanage' \
        sh "$user" "$out" "$WORK/stub" "$WORK/driver.so" "$@" > "$out/manager.out" 2>&1 &
    NAMESPACE_PID=$!
    for _ in $(seq 1 600); do
        if grep -qE '^(done|timeout)' "$out/driver.log" 2> /dev/null || ! kill -0 "$NAMESPACE_PID" 2> /dev/null; then
            break
        fi
        sleep 0.5
    done
    grep -qx 'done' "$out/driver.log" 2> /dev/null || { show_run "$out"; fail "the manager did not get through its steps"; }
    # The close message: SIGTERM to the manager (PID 1 of the namespace, the child of unshare).
    local manager_pid status=0
    manager_pid=$(ps -o pid= --ppid "$NAMESPACE_PID" | tr -d ' ')
    [ -n "$manager_pid" ] || { show_run "$out"; fail "the manager's process was not found"; }
    kill -TERM "$manager_pid"
    wait "$NAMESPACE_PID" || status=$?
    NAMESPACE_PID=
    [ "$status" -eq 0 ] || { show_run "$out"; fail "the manager ended with $status after SIGTERM"; }
}

ENTRY=$USER_HOME/.config/autostart/trelgridmanage.desktop
run_manager "$USER_NAME" "$WORK/out" TREL_DRIVER_ENTRY="$ENTRY" TREL_DRIVER_COPY="$WORK/out/entry.desktop"

# What the driver saw, in order; the only message box is the backup's success.
cat > "$WORK/driver.expected" << EOF
step server running
step autostart on
autostart on exists=1
step autostart off
autostart off exists=0
step backup
backup folder=/var/backups/trelbackup
box icon=0 text=备份成功！
backup finished
step server running again
done
EOF
diff -u "$WORK/driver.expected" "$WORK/out/driver.log" || { show_run "$WORK/out"; fail "the manager's run differs"; }
ok "manager ran as $USER_NAME: server running, autostart on and off, backup without an error box, exit 0"

owned_by_user() { [ "$(stat -c '%U %G' "$1" 2> /dev/null)" = "$USER_NAME trelgrid" ]; }
owned_by_user /var/lib/trelgridserver/treldb.sqlite3 \
    || fail "the server's database in /var/lib/trelgridserver: $(ls -l /var/lib/trelgridserver 2>&1)"
[ -f /opt/trelgrid/data/treldb.sqlite3 ] && [ -f /opt/trelgrid/app/lua/trelconfig.lua ] \
    || fail "the server's files were not provisioned below /opt/trelgrid"
ok "server launched with its data folder /var/lib/trelgridserver; files provisioned"

INI=/opt/trelgrid/bin/TrelSetup.ini
[ "$(stat -c '%U:%G %a' "$INI")" = "root:trelgrid 660" ] || fail "settings file: $(ls -l "$INI" 2>&1)"
grep -qx 'isfirstrun=0' "$INI" && grep -qx 'autostart=0' "$INI" || { cat "$INI"; fail "settings file content"; }
grep -qE '^http://[^/]+:10506$' "$WORK/out/browser.log" 2> /dev/null \
    || fail "the browser was not asked for the server's page: $(cat "$WORK/out/browser.log" 2>&1)"
# The server rewrote its configuration (made from the default at configure) on the first start.
! cmp -s /opt/trelgrid/app/lua/trelconfig_default.lua /opt/trelgrid/app/lua/trelconfig.lua \
    && grep -q 'serverip' /opt/trelgrid/app/lua/trelconfig.lua \
    && [ "$(stat -c '%U:%G %a' /opt/trelgrid/app/lua/trelconfig.lua)" = "root:trelgrid 660" ] \
    || fail "the server's configuration: $(ls -l /opt/trelgrid/app/lua/trelconfig.lua 2>&1)"
ok "settings file and server configuration rewritten in place by the user; browser asked for the server's page"

[ ! -e "$ENTRY" ] || fail "the autostart entry is still there"
desktop-file-validate "$WORK/out/entry.desktop" || fail "the autostart entry does not validate"
for line in 'Exec=/opt/trelgrid/bin/trelgridmanage' 'Icon=trelgridmanage' 'X-GNOME-Autostart-enabled=true'; do
    grep -qx "$line" "$WORK/out/entry.desktop" || { cat "$WORK/out/entry.desktop"; fail "autostart entry lacks $line"; }
done
ok "autostart entry $ENTRY created (valid) and removed"

shopt -s nullglob
data_archives=(/var/backups/trelbackup/TRELGridData*.zip)
file_archives=(/var/backups/trelbackup/TRELGridFiles*.zip)
[ ${#data_archives[@]} -eq 1 ] && [ ${#file_archives[@]} -eq 1 ] \
    || fail "backup archives: $(ls -l /var/backups/trelbackup 2>&1)"
# Python's zipfile reads the names by the archive's UTF-8 flag and checks every CRC.
members() {
    python3 -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
print("bad member " + bad if bad else " ".join(sorted(z.namelist())))' "$1"
}
[ "$(members "${data_archives[0]}")" = "treldb.sqlite3" ] \
    || fail "the database archive holds: $(members "${data_archives[0]}" 2>&1)"
[ "$(members "${file_archives[0]}")" = "images/logo.svg readme.txt 欢迎.txt" ] \
    || fail "the files archive holds: $(members "${file_archives[0]}" 2>&1)"
owned_by_user "${data_archives[0]}" || fail "archive owner: $(ls -l "${data_archives[0]}")"
ok "backup archives in /var/backups/trelbackup"

# --- What membership does not give ---------------------------------------------------------------
as_user() { # as_user USER COMMAND...: an unprivileged run with the user's groups
    local user=$1
    shift
    setpriv --reuid="$user" --regid="$user" --init-groups --reset-env "$@"
}

# No shipped program or app/ file (the uploaded-files folder is the members' own) can be replaced,
# renamed, removed or written by a member.
printf '#!/bin/sh\nid > /tmp/trelpkg-planted\n' > "$WORK/planted"
chmod 755 "$WORK/planted"
checked=0
while read -r path; do
    [ -d "$path" ] && continue
    before=$(sha256sum "$path")
    for attack in "mv -f '$path' '$path.aside'" "cp '$WORK/planted' '$path'" "ln -sf '$WORK/planted' '$path'" \
        "rm -f '$path'" "sh -c 'echo >> \"$path\"'" \
        "f=\$(mktemp -p /opt/trelgrid/data) && cp '$WORK/planted' \"\$f\" && mv -f \"\$f\" '$path'"; do
        if as_user "$USER_NAME" sh -c "$attack" 2> /dev/null; then
            fail "a member could: $attack"
        fi
        [ "$(sha256sum "$path" 2> /dev/null)" = "$before" ] && [ ! -e "$path.aside" ] || fail "changed by: $attack"
    done
    checked=$((checked + 1))
done < <(dpkg-query -L trelgridmanage trelgrid-demo-server | grep -E '^/opt/trelgrid/(bin|app)/' | grep -v '^/opt/trelgrid/app/html/file/')
rm -f /opt/trelgrid/data/tmp.*
[ "$checked" -ge 6 ] || fail "only $checked shipped files were tried"
ok "a member cannot replace, rename, remove or write any of the $checked shipped programs and app/ files"

# A member's archive cannot be deleted or replaced by another member.
useradd --create-home --shell /bin/sh --groups trelgrid "$MATE_NAME"
archive=${data_archives[0]}
before=$(sha256sum "$archive")
for attack in "rm -f '$archive'" "mv -f '$archive' '$archive.aside'" "cp /dev/null '$archive'" \
    "sh -c 'echo > /var/backups/trelbackup/mine && mv -f /var/backups/trelbackup/mine \"$archive\"'"; do
    if as_user "$MATE_NAME" sh -c "$attack" 2> /dev/null; then
        fail "another member could: $attack"
    fi
done
[ "$(sha256sum "$archive")" = "$before" ] && owned_by_user "$archive" || fail "the archive of $USER_NAME changed"
rm -f /var/backups/trelbackup/mine
ok "another member cannot delete or replace a member's archive"

# A repeated configure while a member swaps the folders the group may write for links to a folder
# of root's: nothing outside changes.
mkdir -p "$WORK/victim/inner"
echo secret > "$WORK/victim/file"
chmod 700 "$WORK/victim" "$WORK/victim/inner"
chmod 600 "$WORK/victim/file"
victim_before=$(stat -c '%n %U:%G %a' "$WORK/victim" "$WORK/victim/file" "$WORK/victim/inner")
cat > "$WORK/swap.sh" << EOF
cd /opt/trelgrid/app/html/file || exit 1
while [ ! -e "$WORK/swap.stop" ]; do
    mv images images.real 2> /dev/null && ln -s "$WORK/victim" images && sleep 0.001
    rm -f images && mv images.real images 2> /dev/null
    ln -sfn "$WORK/victim" /opt/trelgrid/data/link
    ln -sfn "$WORK/victim" /var/lib/trelgridserver/link
done
EOF
chmod 644 "$WORK/swap.sh"
as_user "$USER_NAME" sh "$WORK/swap.sh" &
SWAP_PID=$!
for _ in 1 2 3 4 5; do
    /var/lib/dpkg/info/trelgridmanage.postinst configure "$VERSION" > "$WORK/reconfigure.log" 2>&1 \
        || { cat "$WORK/reconfigure.log"; fail "configure again"; }
    /var/lib/dpkg/info/trelgrid-demo-server.postinst configure "$VERSION" >> "$WORK/reconfigure.log" 2>&1 \
        || { cat "$WORK/reconfigure.log"; fail "configure the demo server again"; }
done
touch "$WORK/swap.stop"
wait "$SWAP_PID" || true
[ "$(stat -c '%n %U:%G %a' "$WORK/victim" "$WORK/victim/file" "$WORK/victim/inner")" = "$victim_before" ] \
    || fail "a repeated configure changed a folder outside: $(stat -c '%n %U:%G %a' "$WORK/victim" "$WORK/victim"/*)"
rm -f /opt/trelgrid/data/link /var/lib/trelgridserver/link
[ -d /opt/trelgrid/app/html/file/images ] && [ ! -L /opt/trelgrid/app/html/file/images ] || fail "images folder after the swaps"
check_layout
ok "a repeated configure during a member's link swaps changes nothing outside the installation"

# Root's programs refuse the shared installation, however a member set it up: a settings file
# asking for the logon entry writes nothing.
cp "$INI" "$WORK/ini.kept"
printf '[BaseSetup]\nautostart=1\nautorun=1\n' > "$INI"
ini_before=$(sha256sum "$INI")
listing_before=$(ls -lR /opt/trelgrid /var/lib/trelgridserver /var/backups/trelbackup 2>&1)
mkdir -p "$WORK/roothome"
status=0
timeout 60 env -i HOME="$WORK/roothome" PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 \
    /opt/trelgrid/bin/trelgridmanage > "$WORK/root.out" 2> "$WORK/root.err" || status=$?
[ "$status" -eq 4 ] || { cat "$WORK/root.out" "$WORK/root.err"; fail "root's manager ended with $status, expected 4"; }
grep -q '/opt/trelgrid' "$WORK/root.err" && grep -q 'trelgrid组成员' "$WORK/root.err" \
    || { cat "$WORK/root.err"; fail "root's manager does not name the path and the group on standard error"; }
[ ! -e /etc/xdg/autostart/trelgridmanage.desktop ] || fail "root's manager wrote the logon entry"
[ "$(sha256sum "$INI")" = "$ini_before" ] || fail "root's manager changed the settings file"
[ "$(ls -lR /opt/trelgrid /var/lib/trelgridserver /var/backups/trelbackup 2>&1)" = "$listing_before" ] \
    || fail "root's manager changed the installation"
status=0
timeout 60 /usr/bin/trelbackup unpack "${file_archives[0]}" /opt/trelgrid/app/html/file > "$WORK/unpack.out" 2>&1 || status=$?
[ "$status" -eq 4 ] && grep -q 'trelgrid组成员' "$WORK/unpack.out" \
    || { cat "$WORK/unpack.out"; fail "trelbackup unpack as root into the installation ended with $status, expected 4"; }
[ "$(ls -lR /opt/trelgrid /var/lib/trelgridserver /var/backups/trelbackup 2>&1)" = "$listing_before" ] \
    || fail "trelbackup unpack as root changed the installation"
cat "$WORK/ini.kept" > "$INI"
ok "root's manager (exit 4, reason on standard error, nothing written) and trelbackup unpack as root refuse"

# --- A user outside the group ------------------------------------------------------------------
# The server's data goes below the user's home, passed to the server as ALLUSERSPROFILE; the
# settings file cannot be written, which the user is told.
useradd --create-home --shell /bin/sh "$OTHER_NAME"
OTHER_HOME=$(getent passwd "$OTHER_NAME" | cut -d: -f6)
run_manager "$OTHER_NAME" "$WORK/other" TREL_DRIVER_WAIT_FILE="$OTHER_HOME/.local/share/trelgridserver/treldb.sqlite3"
grep -qxE "box icon=[0-9] text=Unable to write to $INI\\.?" "$WORK/other/driver.log" \
    || { show_run "$WORK/other"; fail "no error box for the settings file the user may not write"; }
[ "$(grep -c '^box' "$WORK/other/driver.log")" -eq 1 ] || { show_run "$WORK/other"; fail "other message boxes"; }
[ "$(stat -c %U "$OTHER_HOME/.local/share/trelgridserver/treldb.sqlite3")" = "$OTHER_NAME" ] \
    || fail "the server's database below the home of $OTHER_NAME"
userdel -r "$OTHER_NAME" 2> /dev/null || fail "userdel -r $OTHER_NAME"
ok "manager ran as $OTHER_NAME (not in the group): server data in ~/.local/share/trelgridserver; settings write refused with a message"

# --- Remove keeps the data; purge takes everything ----------------------------------------------
# The logon entry a manager run as root wrote (as earlier versions did) goes with the purge.
mkdir -p /etc/xdg/autostart
cp "$WORK/out/entry.desktop" /etc/xdg/autostart/trelgridmanage.desktop
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q trelgrid-demo-server trelgridmanage > "$WORK/remove.log" 2>&1 \
    || { cat "$WORK/remove.log"; fail "apt-get remove"; }
[ -f /var/lib/trelgridserver/treldb.sqlite3 ] && [ -f "${data_archives[0]}" ] && [ -f "$INI" ] \
    && getent group trelgrid > /dev/null || fail "remove did not keep the data, the settings and the group"
[ ! -e /opt/trelgrid/bin/trelgridmanage ] && [ ! -e /usr/bin/trelbackup ] \
    && [ ! -e /usr/share/applications/trelgridmanage.desktop ] || fail "remove left program files"
ok "remove: programs gone; data, backups, settings and group kept"

# The demo server has nothing left to purge after remove; the manager keeps its purge step.
for package in trelgrid-demo-server trelgridmanage; do
    if installed "$package"; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$package" >> "$WORK/purge.log" 2>&1 \
            || { cat "$WORK/purge.log"; fail "apt-get purge $package"; }
    fi
done
userdel -r "$USER_NAME" 2> /dev/null || fail "userdel -r $USER_NAME"
userdel -r "$MATE_NAME" 2> /dev/null || fail "userdel -r $MATE_NAME"
for place in /opt/trelgrid /var/lib/trelgridserver /var/backups/trelbackup /var/lib/trelgridmanage \
    /etc/xdg/autostart/trelgridmanage.desktop "$USER_HOME"; do
    [ ! -e "$place" ] || fail "$place is left after purge"
done
! getent group trelgrid > /dev/null || fail "the group trelgrid is left after purge"
! getent passwd "$USER_NAME" > /dev/null || fail "the user is left"
for package in trelgridmanage trelgrid-demo-server; do
    ! installed "$package" || fail "$package is still known to dpkg"
done
ok "purge: installation, data, backups, root's logon entry and group gone; users deleted; machine as before"

# --- Upgrade of an installation the group could write -------------------------------------------
if [ -z "$OLD_PACKAGES" ]; then
    echo "skip upgrade from earlier packages: TREL_OLD_PACKAGES is not set"
    exit 0
fi
shopt -s nullglob
old_debs=("$OLD_PACKAGES"/trelgridmanage_*.deb "$OLD_PACKAGES"/trelgrid-demo-server_*.deb)
[ ${#old_debs[@]} -eq 2 ] || fail "TREL_OLD_PACKAGES=$OLD_PACKAGES does not hold one package of each"
dpkg --compare-versions "$(dpkg-deb -f "${old_debs[0]}" Version)" lt "$VERSION" \
    || fail "the earlier packages are not older than $VERSION"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${old_debs[@]}" > "$WORK/old.log" 2>&1 \
    || { tail -30 "$WORK/old.log"; fail "apt-get install of the earlier packages"; }
[ "$(stat -c %a /opt/trelgrid/bin)" = 2775 ] || fail "the earlier packages do not leave bin/ group-writable"
useradd --create-home --shell /bin/sh --groups trelgrid "$USER_NAME"

# What a member plants while bin/ and app/ are the group's: a program at a shipped name (the real
# one renamed aside), a file and a folder of their own, the settings file as a link to a file of
# root's, a shipped folder swapped for a link to a folder of root's.
mkdir -p "$WORK/victim"
cat > "$WORK/plant.sh" << EOF
set -e
cd /opt/trelgrid
mv bin/trelbackup bin/trelbackup.real
cp "$WORK/planted" bin/trelbackup
echo plugin > bin/plugin.so
mkdir app/lua/mine && echo 'os.execute("id")' > app/lua/mine/init.lua
ln -s "$WORK/victim/file" bin/TrelSetup.ini
mv app/lua/libs app/lua/libs.real && ln -s "$WORK/victim" app/lua/libs
ln -s "$WORK/victim" data/link
EOF
chmod 644 "$WORK/plant.sh"
as_user "$USER_NAME" sh "$WORK/plant.sh" || fail "planting as a member of the earlier installation"
victim_before=$(stat -c '%n %U:%G %a %s' "$WORK/victim" "$WORK/victim/file" "$WORK/victim/inner")

DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$MANAGER_DEB" "$DEMO_DEB" \
    > "$WORK/upgrade.log" 2>&1 || { tail -30 "$WORK/upgrade.log"; fail "apt-get upgrade to $VERSION"; }
[ "$(dpkg-query -W -f='${Version}' trelgridmanage)" = "$VERSION" ] || fail "trelgridmanage was not upgraded"
check_layout
[ "$(stat -c '%n %U:%G %a %s' "$WORK/victim" "$WORK/victim/file" "$WORK/victim/inner")" = "$victim_before" ] \
    || fail "the upgrade changed a file outside: $(stat -c '%n %U:%G %a %s' "$WORK/victim" "$WORK/victim"/*)"
[ "$(cat "$WORK/victim/file")" = secret ] || fail "the upgrade wrote through the planted settings link"
# Every shipped file is the package's again (dpkg checks their contents).
dpkg --verify trelgridmanage trelgrid-demo-server > "$WORK/verify.log" 2>&1 \
    || { cat "$WORK/verify.log"; fail "dpkg --verify after the upgrade"; }
moved=$(find /var/lib/trelgridmanage -mindepth 2 -maxdepth 2 -printf '%f\n' | sort | tr '\n' ' ')
for planted in 'bin%trelbackup.real' 'bin%plugin.so' 'app%lua%mine' 'bin%TrelSetup.ini' 'app%lua%libs' 'app%lua%libs.real'; do
    [[ " $moved" == *" $planted "* ]] || fail "$planted is not in the quarantine: $moved"
done
[ "$(stat -c '%U %a' /var/lib/trelgridmanage)" = "root 700" ] || fail "the quarantine is not root's alone"
[ "$(grep -c 'not part of the packages; moved to /var/lib/trelgridmanage/quarantine-' "$WORK/upgrade.log")" -ge 6 ] \
    || { cat "$WORK/upgrade.log"; fail "the upgrade does not report each path it moved"; }
[ -L /opt/trelgrid/data/link ] || fail "the member's own data was touched"
ok "upgrade from $(dpkg-deb -f "${old_debs[0]}" Version): layout repaired, planted files and links quarantined and reported, nothing outside changed"

for package in trelgrid-demo-server trelgridmanage; do
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$package" >> "$WORK/purge.log" 2>&1 \
        || { cat "$WORK/purge.log"; fail "apt-get purge $package after the upgrade"; }
done
userdel -r "$USER_NAME" 2> /dev/null || fail "userdel -r $USER_NAME"
for place in /opt/trelgrid /var/lib/trelgridmanage; do
    [ ! -e "$place" ] || fail "$place is left after purge"
done
ok "purge after the upgrade"
