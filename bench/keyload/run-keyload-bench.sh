#!/usr/bin/env bash
# Key loading against OpenSSH in the same run: 8 Ed25519 keys encrypted with
# `ssh-keygen -a 100`, loaded by the program through vault_agent_set from its
# page (which calls vault_agent_status meanwhile and times the answers), by
# tools/keyload (the same loading path without a window), and added by
# ssh-add to an ssh-agent. Prints the medians, the ratios and the status
# answer times.
#   bench/keyload/run-keyload-bench.sh [build folder] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-5}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j4 --target keyload_bench tarnwick-keyloadpage keyload >/dev/null

work=$(mktemp -d /tmp/tarnwick-keyload-bench-XXXXXX)
agent_pid=""
cleanup() {
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work

passphrase="keyload bench"
for i in 1 2 3 4 5 6 7 8; do
  ssh-keygen -q -t ed25519 -a 100 -N "$passphrase" -C "key$i" -f "$work/key$i"
done
python3 - "$work" "$passphrase" <<'PY'
import json, sys
work, passphrase = sys.argv[1], sys.argv[2]
keys = [{"id": f"key{i}", "name": f"key{i}", "private_key": open(f"{work}/key{i}").read(),
         "passphrase": passphrase} for i in range(1, 9)]
json.dump({"keys": keys}, open(f"{work}/keys.json", "w"))
PY

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_ms() { date +%s%3N; }

# OpenSSH: ssh-add asks once (askpass) and tries that passphrase on the next
# files itself.
printf '#!/bin/sh\necho "%s"\n' "$passphrase" >"$work/askpass"
chmod +x "$work/askpass"
ssh-agent -D -a "$work/agent.sock" >/dev/null 2>&1 &
agent_pid=$!
for _ in $(seq 100); do [[ -S $work/agent.sock ]] && break; sleep 0.05; done
theirs=()
for _ in $(seq "$rounds"); do
  SSH_AUTH_SOCK=$work/agent.sock ssh-add -q -D >/dev/null 2>&1 || true
  start=$(now_ms)
  SSH_AUTH_SOCK=$work/agent.sock SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0 \
    ssh-add -q "$work"/key[1-8] </dev/null >/dev/null 2>&1
  theirs+=($(($(now_ms) - start)))
done
[[ $(SSH_AUTH_SOCK=$work/agent.sock ssh-add -l | wc -l) == 8 ]] || { echo "ssh-add did not add 8 keys" >&2; exit 1; }

# The loading path alone: tools/keyload.
tool=()
for _ in $(seq "$rounds"); do
  start=$(now_ms)
  "$build/tools/keyload/keyload" <"$work/keys.json" >"$work/keyload.out"
  tool+=($(($(now_ms) - start)))
done
[[ $(grep -o '"fingerprint"' "$work/keyload.out" | wc -l) == 8 ]] || { echo "keyload did not load 8 keys" >&2; exit 1; }

# The program, over its page.
"$root/tests/support/with-desktop.sh" "$build/bench/keyload/keyload_bench" "$work/keys.json" "$rounds" >"$work/ours.txt"
ours=$(sed -n 's/^set_ms_median=\([0-9.]*\).*/\1/p' "$work/ours.txt")

theirs_ms=$(printf '%s\n' "${theirs[@]}" | median)
tool_ms=$(printf '%s\n' "${tool[@]}" | median)
echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ssh-add, 8 keys (ms):            ${theirs[*]}  median $theirs_ms"
echo "keyload tool, 8 keys (ms):       ${tool[*]}  median $tool_ms"
grep '^round:' "$work/ours.txt" | sed 's/^/program /'
grep -v '^round:' "$work/ours.txt"
awk -v a="$ours" -v t="$tool_ms" -v b="$theirs_ms" \
  'BEGIN { printf "ratio program/ssh-add: %.3f   ratio keyload/ssh-add: %.3f   (goal <= 0.2)\n", a / b, t / b }'
