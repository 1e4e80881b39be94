#!/usr/bin/env bash
# with-desktop.sh CMD [ARG...]: runs CMD inside a private desktop: a fresh Xvfb
# display, the openbox window manager, a private session bus, and HOME and the
# XDG folders in a fresh temporary folder. Everything is torn down afterwards;
# the exit status is CMD's. With TARNWICK_DESKTOP_WM=none the display has no
# window manager (a bare X server); CMD sees the variable too.
#
# Stopped with SIGTERM (or SIGINT), it ends CMD and everything CMD started,
# then the window manager and the display, and exits 143 (130). Each of the
# three runs in a process group of its own (job control), so a whole group
# goes at once, also what a process of it left behind when it ended (the bus,
# WebKit's processes).
set -u -m

if (($# == 0)); then
  echo "usage: with-desktop.sh CMD [ARG...]" >&2
  exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-desktop.XXXXXX")
xvfb_pid=""
wm_pid=""
command_pid=""

# Ends the process group led by $1: SIGTERM to all of it, up to 20 s for its
# leader to go, then SIGKILL to whatever of it is still there.
end_group() {
  local leader=$1
  [[ -n "$leader" ]] || return 0
  kill -TERM -- "-$leader" 2>/dev/null
  timeout 20 tail --pid="$leader" -s 0.05 -f /dev/null 2>/dev/null
  kill -KILL -- "-$leader" 2>/dev/null
  wait "$leader" 2>/dev/null
}

# Every process descended from this script now.
descendants() {
  ps -e -o pid= -o ppid= | awk -v root=$$ '
    { parent[$1] = $2 }
    END {
      found[root] = 1
      do {
        more = 0
        for (p in parent) if (!(p in found) && (parent[p] in found)) { found[p] = 1; more = 1 }
      } while (more)
      for (p in found) if (p != root) print p
    }'
}

cleanup() {
  trap '' INT TERM
  local started
  started=$(descendants)
  end_group "$command_pid"
  end_group "$wm_pid"
  end_group "$xvfb_pid"
  # What left its group for a session of its own goes too, also when its
  # parent ended first (a crashed test leaves its own children to init): it
  # still carries this desktop's mark.
  [[ -n "$started" ]] && kill -KILL $started 2>/dev/null
  local marked
  marked=$(grep -lzxF "TARNWICK_DESKTOP_RUN=$root" /proc/[0-9]*/environ 2>/dev/null |
    sed 's|^/proc/\([0-9]*\)/environ$|\1|' | grep -vx -e "$$" -e "$BASHPID")
  [[ -n "$marked" ]] && kill -KILL $marked 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export TARNWICK_DESKTOP_RUN="$root"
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
# to the descriptor once it accepts clients. Without -noreset the server
# resets whenever its last client leaves, closing every connection still in
# its handshake: a window-manager probe that ended while openbox was still
# connecting took openbox down ("Failed to open the display").
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$root/display" >"$root/xvfb.log" 2>&1 &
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

# Starts openbox and waits until it answers as the window manager; false
# when it ended first or did not answer within 30 s.
start_window_manager() {
  openbox --sm-disable >"$root/openbox.log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 1 600); do
    wmctrl -m >/dev/null 2>&1 && return 0
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.05
  done
  wmctrl -m >/dev/null 2>&1
}

# A second attempt, said out loud, in case something still takes the first
# connection down.
if [[ "${TARNWICK_DESKTOP_WM:-openbox}" != none ]] && ! start_window_manager; then
  echo "with-desktop.sh: openbox did not start on display $DISPLAY; once more. It said:" >&2
  cat "$root/openbox.log" >&2
  end_group "$wm_pid"
  if ! start_window_manager; then
    echo "with-desktop.sh: openbox did not start" >&2
    cat "$root/openbox.log" >&2
    exit 1
  fi
fi

# CMD runs as a job, with this script's standard input, so that this script
# waits where a signal reaches its traps.
dbus-run-session -- "$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
exit "$status"
