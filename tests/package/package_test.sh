#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR VERSION: makes the Debian package of a
# release build with cpack and checks it the way Debian does (dpkg-deb,
# lintian, desktop-file-validate). As root, and when no tarnwick package is
# installed yet, it then installs the package with dpkg, starts
# /usr/bin/tarnwick as an unprivileged user inside a private desktop, asks the
# agent with ssh-add -l, compares the window's WM_CLASS with the desktop
# entry, and removes the package again. Exits 77 (skipped) when it could only
# do the first half.
set -uo pipefail

build=$1
source=$2
version=$3
user=nobody

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, expected, actual
  [[ "$2" == "$3" ]] || fail "$1: expected '$2', got '$3'"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-package.XXXXXX")
installed_here=0
cleanup() {
  if ((installed_here)); then
    dpkg --purge tarnwick >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package --------------------------------------------------------------
arch=$(dpkg --print-architecture)
deb="$work/tarnwick_${version}_${arch}.deb"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack did not make the package"
  exit 1
fi
[[ -f "$deb" ]] || { fail "no $(basename "$deb") in: $(ls "$work")"; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# Every file, with its mode and owner; directories come from dpkg-deb too but
# only files are listed here.
expected_files="-rw-r--r-- root/root ./usr/share/applications/tarnwick.desktop
-rw-r--r-- root/root ./usr/share/doc/tarnwick/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tarnwick/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/tarnwick.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128@2/apps/tarnwick.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/tarnwick.png
-rw-r--r-- root/root ./usr/share/polkit-1/actions/app.quorvane.desktop.policy
-rw-r--r-- root/root ./usr/lib/tarnwick/web-extensions/tarnwick-web-process.so
-rwxr-xr-x root/root ./usr/bin/tarnwick"
listing=$(dpkg-deb -c "$deb")
echo "$listing"
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | sort -k3)
expect_eq "file list" "$(sort -k3 <<<"$expected_files")" "$files"
awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {bad = 1} END {exit bad}' <<<"$listing" ||
  fail "a folder is not drwxr-xr-x root/root"

dpkg-deb -I "$deb"
expect_eq "Package" tarnwick "$(dpkg-deb -f "$deb" Package)"
expect_eq "Version" "$version" "$(dpkg-deb -f "$deb" Version)"
expect_eq "Architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
# The font for the Traditional Chinese texts, and what dpkg-shlibdeps finds
# for the libraries the program links.
for needed in "fonts-noto-cjk | fonts-wqy-microhei" libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3 \
  libayatana-appindicator3-1 libbrotli1; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done
expect_eq "Recommends" "bubblewrap, xdg-dbus-proxy" "$(dpkg-deb -f "$deb" Recommends)"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
entry="$work/root/usr/share/applications/tarnwick.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the desktop entry"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[[ -n "$wm_class" ]] || fail "the desktop entry has no StartupWMClass"
expect_eq "Exec" tarnwick "$(sed -n 's/^Exec=//p' "$entry")"
expect_eq "Icon" tarnwick "$(sed -n 's/^Icon=//p' "$entry")"
# Each icon has the pixels of its folder: <size> or <size>@<scale>.
for icon in "$work"/root/usr/share/icons/hicolor/*/apps/tarnwick.png; do
  folder=$(basename "$(dirname "$(dirname "$icon")")")
  size=${folder%@*}
  scale=1
  [[ $folder == *@* ]] && scale=${folder#*@}
  pixels="$((${size%x*} * scale)) x $((${size#*x} * scale))"
  [[ $(file -b "$icon") == "PNG image data, $pixels,"* ]] || fail "$folder icon: $(file -b "$icon")"
done
file -b "$work/root/usr/bin/tarnwick" | grep -q 'ELF.*, stripped' || fail "the executable is not a stripped ELF file"
file -b "$work/root/usr/lib/tarnwick/web-extensions/tarnwick-web-process.so" | grep -q 'ELF.*shared object.*, stripped' ||
  fail "the web-process extension is not a stripped shared object"

if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  fail "lintian found errors"
fi
cat "$work/lintian.log"

# --- installed on this machine ------------------------------------------------
if [[ $(id -u) -ne 0 ]]; then
  echo "not root: the package is not installed here"
  ((failures)) && exit 1
  exit 77
fi
if dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q 'install ok installed'; then
  echo "a tarnwick package is installed already: it is left alone and this one is not installed"
  ((failures)) && exit 1
  exit 77
fi

if ! dpkg -i "$deb"; then
  installed_here=1
  fail "dpkg -i failed"
  exit 1
fi
installed_here=1
[[ -x /usr/bin/tarnwick ]] || fail "/usr/bin/tarnwick is not there"

# The user's side: the installed program in a private desktop of the user's
# own, the agent asked once its socket is there, the window's class read.
user_side="$work/user"
mkdir -m 0755 "$user_side"
chmod 0755 "$work"
cp "$source/tests/support/with-desktop.sh" "$user_side/"
cat >"$user_side/start.sh" <<'EOF'
socket="$HOME/.tarnwick/agent.sock"
/usr/bin/tarnwick 2>"$HOME/stderr" &
program=$!
for _ in $(seq 1 600); do
  [[ -S $socket ]] && break
  sleep 0.1
done
echo "home=$HOME"
echo "socket-owner=$(stat -c %U "$socket" 2>/dev/null)"
SSH_AUTH_SOCK=$socket ssh-add -l >"$HOME/ssh-add.out" 2>&1
echo "ssh-add=$? $(cat "$HOME/ssh-add.out")"
window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --onlyvisible --pid "$program" 2>/dev/null | head -n 1)
  [[ -n $window ]] && break
  sleep 0.1
done
echo "wm-class=$(xprop -id "$window" WM_CLASS 2>/dev/null)"
kill "$program"
wait "$program" 2>/dev/null
echo "stderr=$(cat "$HOME/stderr")"
EOF
seen=$(timeout 120 runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin TMPDIR=/tmp \
  bash "$user_side/with-desktop.sh" bash "$user_side/start.sh" 2>&1)
echo "$seen"
value() { sed -n "s/^$1=//p" <<<"$seen"; }
expect_eq "owner of the agent socket" "$user" "$(value socket-owner)"
[[ $(value home) == /tmp/* ]] || fail "the program did not run in the private desktop's home"
# 1 is the agent's "no identities" answer; 2 would be no agent at all.
expect_eq "ssh-add -l" "1 The agent has no identities." "$(value ssh-add)"
# WM_CLASS is the instance (the program's name), then the class.
[[ $(value wm-class) == "WM_CLASS(STRING) = \""*"\", \"$wm_class\"" ]] ||
  fail "the window's class is not the desktop entry's StartupWMClass $wm_class: $(value wm-class)"
expect_eq "standard error" "" "$(value stderr)"

dpkg -r tarnwick >/dev/null || fail "dpkg -r failed"
# Nothing of it is a configuration file, so removing leaves nothing to purge.
if dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q 'config-files'; then
  dpkg --purge tarnwick >/dev/null || fail "dpkg --purge failed"
fi
installed_here=0
[[ ! -e /usr/bin/tarnwick ]] || fail "/usr/bin/tarnwick is still there after removal"
[[ ! -e /usr/share/polkit-1/actions/app.quorvane.desktop.policy ]] || fail "the polkit action is still there"
dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q 'installed' && fail "dpkg still lists tarnwick"

((failures)) && exit 1
echo "ok"
