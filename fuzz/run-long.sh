#!/usr/bin/env bash
# Long fuzzing runs, one target after another in LANES parallel lanes (one
# process each), every target for SECONDS. The working corpus grows in
# OUT/corpus/<target> (seeded from fuzz/corpus), findings land in
# OUT/artifacts/<target>-*, and OUT/summary lists executions per target.
#   fuzz/run-long.sh BUILD_DIR OUT [SECONDS] [LANES] [TARGET...]
# A finding is fixed in the code and its input kept as
# fuzz/corpus/<target>/crash-<what> (or slow-<what>), so that fuzz/run-ci.sh
# replays it on every run.
set -uo pipefail
cd "$(dirname "$0")/.."
# Readable stacks in the findings.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}

build=${1:?usage: fuzz/run-long.sh BUILD_DIR OUT [SECONDS] [LANES] [TARGET...]}
out=${2:?usage: fuzz/run-long.sh BUILD_DIR OUT [SECONDS] [LANES] [TARGET...]}
seconds=${3:-3600}
lanes=${4:-2}
shift $(( $# < 4 ? $# : 4 ))
out=$(realpath -m "$out")
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/targets/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
fi

# Per-target flags. The connection loop signs with every key type, which
# makes long inputs slow; 512 bytes still hold several frames, a sign request
# with an RSA blob among them, and keep it ~20 times faster.
target_flags() {
  case $1 in
    agent_connection_fuzz) echo "-max_len=512" ;;
  esac
}

long_one() {
  local target=$1 build=$2 out=$3 seconds=$4
  mkdir -p "$out/corpus/$target"
  # shellcheck disable=SC2046
  "$build/fuzz/$target" $(target_flags "$target") -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$target-" "$out/corpus/$target" "fuzz/corpus/$target" \
    > "$out/logs/$target.log" 2>&1
  local status=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$target.log" | grep -o '[0-9]*$')
  printf '%-24s exit=%d executions=%s seconds=%s\n' "$target" "$status" "${runs:-?}" "$seconds" >> "$out/summary"
}
export -f long_one target_flags

printf '%s\n' "${targets[@]}" | xargs -P "$lanes" -I{} bash -c 'long_one "$@"' _ {} "$build" "$out" "$seconds"
cat "$out/summary"
