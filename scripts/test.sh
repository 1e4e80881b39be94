#!/usr/bin/env bash
# Builds everything and runs every test. Used by the README and by CI; runs as
# root or as a user (only a missing package needs root, and install-deps.sh
# asks sudo for it then).
#   0. the layer check: every quoted include points down the layers
#      (scripts/check-includes.py), before anything is built;
#   1. the normal build and the whole suite;
#   2. the release build and its Debian package: built, checked, installed,
#      started as a user and removed (the installing part needs root);
#   3. AddressSanitizer + UndefinedBehaviorSanitizer build, the whole suite;
#   4. ThreadSanitizer build, the agent and key-store tests;
#   5. the libFuzzer targets (clang), each run briefly against its corpus.
# Set TARNWICK_QUICK=1 to stop after stage 1.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "== Layers: includes against the folder table"
python3 scripts/check-includes.py

jobs=${TARNWICK_JOBS:-$(nproc)}
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

if [[ ${TARNWICK_QUICK:-0} == 1 ]]; then
  exit 0
fi

echo "== The Debian package of the release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs" --target tarnwick
ctest --test-dir build/release --output-on-failure -L package

# Sanitizer reports fail the test that caused them.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=address
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE window
# GTK, WebKit and fontconfig keep caches for the life of the process that
# LeakSanitizer reports as leaks; only the window tests run without it.
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan --output-on-failure -L window --no-tests=ignore

echo "== ThreadSanitizer: the agent and the key store"
tsan_tests='^(async_rw_lock|key_store|agent_[a-z_]+|reliability_[a-z_]+)_test$'
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=thread
mapfile -t tsan_targets < <(ctest --test-dir build/tsan -N -R "$tsan_tests" | sed -n 's/^ *Test *#[0-9]*: *//p')
cmake --build build/tsan -j "$jobs" --target agent-harness "${tsan_targets[@]}"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R "$tsan_tests"

echo "== libFuzzer targets"
# Warnings stay errors in the GCC builds above; clang's extra ones are not
# made fatal here.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
fuzz/run-ci.sh build/fuzz "$(( jobs > 2 ? jobs / 2 : 1 ))"
