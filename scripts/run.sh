#!/usr/bin/env bash
# Builds the program and starts it. Without a display it runs under Xvfb, so the
# SSH agent still serves on ~/.tarnwick/agent.sock.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target tarnwick

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec xvfb-run -a dbus-run-session -- build/release/src/app/tarnwick
fi
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- build/release/src/app/tarnwick
fi
exec build/release/src/app/tarnwick
