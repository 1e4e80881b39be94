#!/usr/bin/env bash
# Runs one stage of the suite N times in a row beside a CPU load (half the
# cores kept busy), then prints each test's failures out of N and the load
# the machine had. After each run it looks for processes the run left behind
# and counts them as a failure of that run (the row "(left running)").
#
#   scripts/stress-tests.sh [-n N] [-s normal|asan-window|tsan] [-R REGEX] [-E REGEX] [-L LABEL] [-j JOBS]
#
# Stages, as scripts/test.sh runs them: normal (build/test, the whole suite),
# asan-window (build/asan, the window tests), tsan (build/tsan, the agent and
# key-store tests). The stage's tree is built first. -R, -E and -L narrow the
# tests as ctest's own options do. TARNWICK_STRESS_LOCK names a file to hold
# (flock) during each run, to keep runs apart from others that take it.
#
# A run's processes are told apart from everyone else's on the machine by a
# mark in their environment (TARNWICK_STRESS_RUN), which every process the
# run starts inherits; only processes with this run's mark are reported and
# ended.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10
stage=normal
jobs=${TARNWICK_JOBS:-4}
filters=()
while getopts "n:s:R:E:L:j:" option; do
  case $option in
    n) runs=$OPTARG ;;
    s) stage=$OPTARG ;;
    R) filters+=(-R "$OPTARG") ;;
    E) filters+=(-E "$OPTARG") ;;
    L) filters+=(-L "$OPTARG") ;;
    j) jobs=$OPTARG ;;
    *) sed -n '7p' "$0" >&2; exit 2 ;;
  esac
done

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
case $stage in
  normal)
    tree=build/test
    cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON >/dev/null
    cmake --build "$tree" -j "$jobs" >/dev/null
    ;;
  asan-window)
    tree=build/asan
    filters+=(-L window)
    export ASAN_OPTIONS=detect_leaks=0
    cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON \
      -DTARNWICK_SANITIZE=address >/dev/null
    cmake --build "$tree" -j "$jobs" >/dev/null
    ;;
  tsan)
    tree=build/tsan
    filters+=(-R '^(async_rw_lock|key_store|agent_[a-z_]+|reliability_[a-z_]+)_test$')
    cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON \
      -DTARNWICK_SANITIZE=thread >/dev/null
    mapfile -t targets < <(ctest --test-dir "$tree" -N "${filters[@]}" | sed -n 's/^ *Test *#[0-9]*: *//p')
    cmake --build "$tree" -j "$jobs" --target agent-harness "${targets[@]}" >/dev/null
    ;;
  *)
    echo "stress-tests.sh: unknown stage $stage (normal, asan-window, tsan)" >&2
    exit 2
    ;;
esac
mapfile -t tests < <(ctest --test-dir "$tree" -N "${filters[@]}" | sed -n 's/^ *Test *#[0-9]*: *//p')
if ((${#tests[@]} == 0)); then
  echo "stress-tests.sh: no test matches" >&2
  exit 2
fi

# The load: half the cores, each kept busy by a shell loop, in a process
# group of their own that goes when this script does.
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-stress.XXXXXX")
load_pid=""
cleanup() {
  [[ -n "$load_pid" ]] && kill -- "-$load_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
busy=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
set -m
(for _ in $(seq 1 "$busy"); do (while :; do :; done) & done; wait) &
load_pid=$!
set +m

# The processes, of any user, whose environment holds `entry`.
processes_with() {
  grep -lzxF "$1" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|' || true
}

declare -A failures=()
left_runs=0
loads=()
for run in $(seq 1 "$runs"); do
  mark="TARNWICK_STRESS_RUN=$$-$run-$RANDOM"
  result="$work/run-$run"
  started=$(date +%s)
  (
    [[ -n "${TARNWICK_STRESS_LOCK:-}" ]] && exec 9>>"$TARNWICK_STRESS_LOCK" && flock 9
    env "$mark" ctest --test-dir "$tree" -j "$jobs" --output-on-failure "${filters[@]}" >"$result.log" 2>&1
  ) && status=0 || status=$?
  read -r load1 _ </proc/loadavg
  loads+=("$load1")
  failed=$(sed -n 's/^[0-9]*://p' "$tree/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true)
  ((status == 0)) && failed=""
  for name in $failed; do failures[$name]=$(( ${failures[$name]:-0} + 1 )); done
  # The run is over: whatever still carries its mark was left behind.
  mapfile -t left < <(processes_with "$mark")
  if ((${#left[@]} > 0)); then
    left_runs=$((left_runs + 1))
    echo "run $run left running:" >&2
    for pid in "${left[@]}"; do ps -o pid=,user=,etime=,args= -p "$pid" >&2 || true; done
    kill -KILL "${left[@]}" 2>/dev/null || true
  fi
  echo "run $run/$runs: $(($(date +%s) - started)) s, load $load1, failed: ${failed:-none}${left:+, left ${#left[@]} running}" >&2
  [[ -n "$failed" ]] && cp "$result.log" "${TMPDIR:-/tmp}/tarnwick-stress-run-$$-$run.log" &&
    echo "  its output: ${TMPDIR:-/tmp}/tarnwick-stress-run-$$-$run.log" >&2
done

echo
echo "stage $stage, $runs runs with $busy of $(nproc) cores kept busy; load (1 min) after each run: ${loads[*]}"
printf '%-60s %s\n' test "failures/$runs"
for name in "${tests[@]}" "(left running)"; do
  count=${failures[$name]:-0}
  [[ $name == "(left running)" ]] && count=$left_runs
  printf '%-60s %s\n' "$name" "$count/$runs"
done
