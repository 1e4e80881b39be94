#!/usr/bin/env bash
# Measures the agent (through agent-harness) against OpenSSH's ssh-agent in the
# same run, with the same freshly made key files, and prints the ratios.
#   bench/agent/run-agent-bench.sh [build folder] [seconds per case]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-3}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j4 --target agent-harness agent_bench >/dev/null
bench=$build/bench/agent/agent_bench
harness=$build/tools/agent_harness/agent-harness

work=$(mktemp -d /tmp/tarnwick-agent-bench-XXXXXX)
pids=()
cleanup() {
  exec 3>&- || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work

ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/ed25519"
ssh-keygen -q -t ecdsa -b 256 -N "" -C "" -f "$work/p256"
ssh-keygen -q -t ecdsa -b 384 -N "" -C "" -f "$work/p384"
ssh-keygen -q -t rsa -b 3072 -N "" -C "" -f "$work/rsa3072"
ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/confirm"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
keys = []
for name in ["ed25519", "p256", "p384", "rsa3072", "confirm"]:
    keys.append({"id": name, "name": name, "private_key": open(f"{work}/{name}").read(),
                 "confirm": name == "confirm"})
json.dump({"keys": keys}, open(f"{work}/keys.json", "w"))
PY

# Our agent: approvals answer after 10 minutes, so one stays open while measured.
ours=$work/ours/agent.sock
# It serves until its standard input, a pipe this script holds open, closes.
mkfifo "$work/hold"
"$harness" --socket "$ours" --keys "$work/keys.json" --approve delay:600000 <"$work/hold" >/dev/null 2>"${HARNESS_LOG:-/dev/null}" &
harness_pid=$!
pids+=($harness_pid)
exec 3>"$work/hold"

# OpenSSH's agent: its confirmation prompt (askpass) answers shortly after
# the measurement it disturbs has ended.
theirs=$work/theirs.sock
printf '#!/bin/sh\nsleep %s\nexit 0\n' "$(awk -v s="$seconds" 'BEGIN { print s + 1.5 }')" >"$work/askpass"
chmod +x "$work/askpass"
SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ssh-agent -D -a "$theirs" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S $ours && -S $theirs ]] && break; sleep 0.05; done
for name in ed25519 p256 p384 rsa3072; do SSH_AUTH_SOCK=$theirs ssh-add -q "$work/$name" 2>/dev/null; done
SSH_AUTH_SOCK=$theirs ssh-add -q -c "$work/confirm" 2>/dev/null

measure() {  # socket, then agent_bench arguments; prints "ops p99 max"
  local socket=$1; shift
  local line
  if ! line=$("$bench" --socket "$socket" --seconds "$seconds" "$@"); then
    echo "agent_bench failed on $socket: $line" >&2
    kill -0 "$harness_pid" 2>/dev/null || echo "agent-harness has ended" >&2
    exit 1
  fi
  sed -E 's/.*ops_per_s=([0-9.]+).*p99_us=([0-9.]+).*max_us=([0-9.]+).*/\1 \2 \3/' <<<"$line"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-34s %12s %12s %8s %8s\n' "case" "ours/s" "ssh-agent/s" "ratio" "goal"
row() {  # label, goal, agent_bench arguments
  local label=$1 goal=$2; shift 2
  read -r ours_ops _ < <(measure "$ours" "$@")
  read -r theirs_ops _ < <(measure "$theirs" "$@")
  printf '%-34s %12.0f %12.0f %8s %8s\n' "$label" "$ours_ops" "$theirs_ops" "$(ratio "$ours_ops" "$theirs_ops")" "$goal"
  eval "last_ours=$ours_ops"
}
row "Ed25519, 1 connection" "≥9" --sign "$work/ed25519.pub"
row "ECDSA P-256, 1 connection" "≥5.5" --sign "$work/p256.pub"
row "ECDSA P-384, 1 connection" "≥3.0" --sign "$work/p384.pub"
p384_one=$last_ours
row "RSA-3072 sha2-256, 1 connection" "≥1.3" --sign "$work/rsa3072.pub" --flags 2
rsa_one=$last_ours
row "identities, 1 connection" "≥1" --identities
row "ECDSA P-384, 8 connections" "" --sign "$work/p384.pub" --connections 8
p384_eight=$last_ours
row "RSA-3072 sha2-256, 8 connections" "" --sign "$work/rsa3072.pub" --flags 2 --connections 8
rsa_eight=$last_ours

echo
printf '%-34s %8s %8s\n' "scaling of our agent (8 vs 1)" "ratio" "goal"
printf '%-34s %8s %8s\n' "ECDSA P-384" "$(ratio "$p384_eight" "$p384_one")" "≥1.8"
printf '%-34s %8s %8s\n' "RSA-3072" "$(ratio "$rsa_eight" "$rsa_one")" "≥1.8"

echo
echo "a second client's identities requests while another client's sign request waits for approval"
printf '%-14s %14s %14s %14s %14s\n' "" "idle p99 µs" "busy p99 µs" "busy max µs" "busy ops/s"
for who in ours theirs; do
  socket=$ours label="our agent"
  [[ $who == theirs ]] && socket=$theirs label="ssh-agent"
  read -r _ idle_p99 _ < <(measure "$socket" --identities)
  read -r busy_ops busy_p99 busy_max < <(measure "$socket" --identities --blocker "$work/confirm.pub")
  printf '%-14s %14s %14s %14s %14s\n' "$label" "$idle_p99" "$busy_p99" "$busy_max" "$busy_ops"
done
