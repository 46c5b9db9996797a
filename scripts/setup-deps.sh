#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need.
# Idempotent: packages already present are left alone. This is the only
# place packages are listed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libdbus-1-dev
  # platform and storage
  libsecret-1-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  # header and small libraries
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libasio-dev
  libmimalloc-dev librust-blake3-dev libbrotli-dev
  # tests, the unprivileged runs of the permission tests (setpriv), and the
  # load scripts/test-under-load runs the suite beside
  libgtest-dev libgmock-dev util-linux stress-ng
  # shells and desktop-entry checks of the terminal client's alias and login entry
  fish desktop-file-utils
  # the icons, the man page and the metadata checks of the install, and the
  # Debian package with its computed library dependencies
  librsvg2-bin help2man appstream dpkg-dev
  # the worker and the desktop tools it drives
  rclone libnotify-bin dunst
  # the reference tools the benchmarks compare against
  b3sum unison
  # desktop test environment, and the driver of the window's web view
  gnome-keyring xvfb xauth dbus-daemon dbus-bin webkit2gtk-driver
  # front end, and the browser its page tests run in
  nodejs npm chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node/npm may come from outside Debian on some machines; a working pair is enough.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]} == 0)); then
  echo "setup-deps: all packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "setup-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
