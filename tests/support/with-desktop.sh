#!/usr/bin/env bash
# with-desktop.sh CMD [ARG...]: runs CMD inside a private desktop: a fresh Xvfb
# display, the openbox window manager, a private session bus, and HOME and the
# XDG folders in a fresh temporary folder. Everything is torn down afterwards;
# the exit status is CMD's. With TARNWICK_DESKTOP_WM=none the display has no
# window manager (a bare X server); CMD sees the variable too.
set -u

if (($# == 0)); then
  echo "usage: with-desktop.sh CMD [ARG...]" >&2
  exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-desktop.XXXXXX")
xvfb_pid=""
wm_pid=""

cleanup() {
  [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$root/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$root/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Sanitizer builds: leave the system libraries' own leaks and races alone.
support=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$support/lsan-desktop.supp:print_suppressions=0"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$support/tsan-desktop.supp:report_signal_unsafe=0"

# Xvfb picks a free display number itself and writes it, with a line feed,
# to the descriptor once it accepts clients.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$root/display" >"$root/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 1 600); do
  if [[ -s "$root/display" && "$(tail -c 1 "$root/display")" == "" ]]; then
    display=$(head -n 1 "$root/display")
    break
  fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "with-desktop.sh: Xvfb exited" >&2
    break
  fi
  sleep 0.05
done
if [[ -z "$display" ]]; then
  echo "with-desktop.sh: Xvfb did not start" >&2
  cat "$root/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"

if [[ "${TARNWICK_DESKTOP_WM:-openbox}" != none ]]; then
  openbox --sm-disable >"$root/openbox.log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 1 200); do
    wmctrl -m >/dev/null 2>&1 && break
    sleep 0.05
  done
  if ! wmctrl -m >/dev/null 2>&1; then
    echo "with-desktop.sh: openbox did not start" >&2
    cat "$root/openbox.log" >&2
    exit 1
  fi
fi

dbus-run-session -- "$@"
