#!/usr/bin/env bash
# Builds the shell benchmark in release mode and runs it in a private desktop.
# Usage: bench/shell/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j4 --target shell_bench tarnwick-benchpage bare_webview
exec tests/support/with-desktop.sh build/release/bench/shell/shell_bench "${1:-10}"
