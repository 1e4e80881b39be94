#!/usr/bin/env bash
# Signatures per second of the agent's signer beside `openssl speed` for the
# same primitives on this machine, in the same run.
#   bench/keys/sign_vs_openssl_speed.sh [build folder] [seconds per kind]
# openssl speed times the bare primitive with a ready key and random nonces;
# ours includes the SHA-2 of the message and, for ECDSA, the RFC 6979 nonce
# derivation; keys are built (and RSA keys checked) once, when loaded.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-1}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j4 --target sign_bench >/dev/null

ours=$("$build/bench/keys/sign_bench" "$seconds")
speed=$(openssl speed -mr -seconds "$seconds" ed25519 ecdsap256 ecdsap384 ecdsap521 rsa2048 rsa3072 2>/dev/null | grep '^+F')

# +F2:<i>:<bits>:<sign/s>:<verify/s> (RSA), +F4:<i>:<bits>:<sign/s>:<verify/s>
# (ECDSA), +F6:<i>:<bits>:<name>:<sign/s>:<verify/s> (EdDSA).
openssl_rate() {
  case $1 in
    ed25519) awk -F: '$1=="+F6" && $4=="Ed25519" {print $5}' <<<"$speed" ;;
    ecdsa-p256) awk -F: '$1=="+F4" && $3==256 {print $4}' <<<"$speed" ;;
    ecdsa-p384) awk -F: '$1=="+F4" && $3==384 {print $4}' <<<"$speed" ;;
    ecdsa-p521) awk -F: '$1=="+F4" && $3==521 {print $4}' <<<"$speed" ;;
    rsa2048-*) awk -F: '$1=="+F2" && $3==2048 {print $4}' <<<"$speed" ;;
    rsa3072-*) awk -F: '$1=="+F2" && $3==3072 {print $4}' <<<"$speed" ;;
  esac
}

printf '%-16s %12s %14s %7s\n' kind "ours sign/s" "openssl sign/s" ratio
while read -r kind rate rest; do
  theirs=$(openssl_rate "$kind")
  if [[ -n $theirs ]]; then
    printf '%-16s %12.0f %14.0f %7.2f\n' "$kind" "$rate" "$theirs" "$(awk -v a="$rate" -v b="$theirs" 'BEGIN {print a / b}')"
  else
    printf '%-16s %12.0f %14s %7s %s\n' "$kind" "$rate" - - "$rest"
  fi
done <<<"$ours"
