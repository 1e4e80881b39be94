#!/usr/bin/env bash
# Builds and runs the OpenSSH key decryption benchmark against ssh-keygen.
#   bench/keys/run-openssh-decrypt.sh [build folder] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-15}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j4 --target openssh_decrypt_bench >/dev/null
"$build/bench/keys/openssh_decrypt_bench" "$root/tests/fixtures/keys/openssh-ed25519-enc-default-rounds" "$runs"
