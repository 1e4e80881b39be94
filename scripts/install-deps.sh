#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, packages and runs
# with. Idempotent: apt is touched only when something is missing. Run as
# root it installs directly; run as a user it asks sudo, and only then.
set -euo pipefail

# One group a line. "a|b" is satisfied by either package; the first is the
# one installed.
packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # the fuzz build: clang 16 is the first to build libstdc++ 12's std::expected
  clang-16 libclang-rt-16-dev
  # libraries
  libssl-dev nettle-dev libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev
  libbrotli-dev nlohmann-json3-dev libasio-dev libgtest-dev libgmock-dev libpng-dev libfontconfig-dev
  # a font with the Traditional Chinese characters of every text the program
  # shows; the small one here, the package prefers fonts-noto-cjk
  'fonts-wqy-microhei|fonts-noto-cjk'
  # the web-process sandbox WebKitGTK starts the page in
  bubblewrap xdg-dbus-proxy
  # test peers and the desktop the window tests run in
  openssh-client openssh-server openssl xvfb xauth openbox xdotool wmctrl x11-utils
  dbus dbus-x11 imagemagick python3 python3-dbus python3-gi procps fontconfig
  # the accessibility bus the dialog tests read the approval dialog through
  at-spi2-core gir1.2-atspi-2.0
  # owner authentication against a real polkitd and its text agent
  polkitd pkexec passwd
  # the Debian package: building, checking and installing it
  dpkg-dev fakeroot file lintian desktop-file-utils
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for entry in "${packages[@]}"; do
  IFS='|' read -r -a choices <<<"$entry"
  satisfied=0
  for p in "${choices[@]}"; do
    if installed "$p"; then
      satisfied=1
      break
    fi
  done
  ((satisfied)) || missing+=("${choices[0]}")
done

((${#missing[@]})) || exit 0

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them as root, for example: su -c 'bash scripts/install-deps.sh'" >&2
    exit 1
  fi
  echo "installing missing packages with sudo: ${missing[*]}" >&2
  as_root=(sudo)
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
