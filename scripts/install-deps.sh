#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: apt is touched only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # the fuzz build: clang 16 is the first to build libstdc++ 12's std::expected
  clang-16 libclang-rt-16-dev
  # libraries
  libssl-dev libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev
  libbrotli-dev nlohmann-json3-dev libasio-dev libgtest-dev libgmock-dev libpng-dev
  # the web-process sandbox WebKitGTK starts the page in
  bubblewrap xdg-dbus-proxy
  # test peers and the desktop the window tests run in
  openssh-client openssh-server openssl xvfb xauth openbox xdotool wmctrl x11-utils
  dbus dbus-x11 imagemagick python3 procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
