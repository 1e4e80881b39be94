#!/usr/bin/env bash
# Builds the program and starts it as the user who runs this script, so that
# its SSH agent serves on that user's ~/.tarnwick/agent.sock. Only a missing
# package needs root: install-deps.sh asks sudo for it then. Without a display
# the program runs under Xvfb, so the agent still serves.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Started through sudo: build and run as the user who asked. Run as root, the
# agent socket would be in root's home, where the user's ssh never looks.
if [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  user_id=$(id -u "$SUDO_USER")
  # The user's own session bus, when the user has one, keeps the tray and
  # the screen-lock signals working.
  if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} && -S /run/user/$user_id/bus ]]; then
    export XDG_RUNTIME_DIR=/run/user/$user_id
    export DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$user_id/bus
  fi
  exec runuser -u "$SUDO_USER" -- bash scripts/run.sh
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target tarnwick

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec xvfb-run -a dbus-run-session -- build/release/src/app/tarnwick
fi
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- build/release/src/app/tarnwick
fi
exec build/release/src/app/tarnwick
