#!/usr/bin/env bash
# Runs every fuzz target for a short bounded time (FUZZ_SECONDS, default 30)
# against its kept corpus, regression cases included. Any crash, leak,
# sanitizer report, timeout or out-of-memory fails the run.
#   fuzz/run-ci.sh BUILD_DIR [LANES]
set -euo pipefail
cd "$(dirname "$0")/.."
# Readable stacks in the findings.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}

build=${1:?usage: fuzz/run-ci.sh BUILD_DIR [LANES]}
lanes=${2:-2}
seconds=${FUZZ_SECONDS:-30}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fuzz-ci.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Per-target flags. The connection loop signs with every key type, which
# makes long inputs slow; 512 bytes still hold several frames, a sign request
# with an RSA blob among them, and keep it ~20 times faster.
target_flags() {
  case $1 in
    agent_connection_fuzz) echo "-max_len=512" ;;
  esac
}

run_one() {
  local target=$1 build=$2 seconds=$3 work=$4
  local scratch="$work/$target"
  mkdir -p "$scratch/corpus" "$scratch/artifacts"
  # New inputs go to the scratch folder; the kept corpus is only read.
  # shellcheck disable=SC2046
  if "$build/fuzz/$target" $(target_flags "$target") -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$scratch/artifacts/" "$scratch/corpus" "fuzz/corpus/$target" > "$scratch/log" 2>&1 &&
      [[ -z $(ls -A "$scratch/artifacts") ]]; then
    printf '%-24s ok   %s\n' "$target" "$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/log" | grep -o '[0-9]*$') executions"
  else
    printf '%-24s FAILED\n' "$target"
    tail -n 60 "$scratch/log"
    ls -l "$scratch/artifacts"
    return 1
  fi
}
export -f run_one target_flags

targets=()
for source in fuzz/targets/*_fuzz.cc; do
  targets+=("$(basename "$source" .cc)")
done
for target in "${targets[@]}"; do
  [[ -x $build/fuzz/$target ]] || { echo "missing $build/fuzz/$target" >&2; exit 1; }
done

printf '%s\n' "${targets[@]}" |
  xargs -P "$lanes" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$work"
