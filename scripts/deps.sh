#!/usr/bin/env bash
# Installs every Debian package the build, the demo and the tests need. Quick when all is there.
set -euo pipefail
PACKAGES=(
  # build
  build-essential cmake pkg-config clang
  qt6-base-dev libxcb1-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev
  libcpp-httplib-dev libsqlite3-dev libpq-dev libmariadb-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # runtime: browser opener, fonts, Qt's own texts in Chinese (standard buttons, file choosers)
  xdg-utils fonts-noto-cjk qt6-translations-l10n
  # tests: real database servers, reference archivers
  postgresql mariadb-server sqlite3 zip unzip libarchive-tools python3 procps time
  # Debian packages: build, icon, checks, the installed-package test
  dpkg-dev librsvg2-bin desktop-file-utils appstream lintian adduser iproute2 util-linux
  # tests: a private session bus and X display for the tray and the desktop notices
  dbus-daemon xvfb xauth
  # screenshots
  xvfb openbox trayer xdotool imagemagick x11-apps
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
