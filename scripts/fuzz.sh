#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset "fuzz") and runs each for SECONDS.
#   scripts/fuzz.sh SECONDS [HARNESS...]
# HARNESS is NAME for tests/fuzz/fuzz_NAME.cpp; by default every harness
# there, as many at a time as there are cores (or FUZZ_JOBS). New corpus entries go to build/fuzz/corpus/NAME,
# findings (crash-*, timeout-*, leak-*) to build/fuzz/artifacts/: the
# committed seed corpus in tests/fuzz/corpus/NAME (if there is one) is only
# read. Extra libFuzzer flags may come in FUZZ_ARGS, e.g.
# FUZZ_ARGS=-print_coverage=1. Exits non-zero if any harness finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: scripts/fuzz.sh SECONDS [HARNESS...]}
shift
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do
    name=${source#tests/fuzz/fuzz_}
    harnesses+=("${name%.cpp}")
  done
fi
targets=()
for name in "${harnesses[@]}"; do
  [ -f "tests/fuzz/fuzz_$name.cpp" ] ||
    { echo "fuzz: no harness tests/fuzz/fuzz_$name.cpp" >&2; exit 2; }
  targets+=("fuzz_$name")
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" >/dev/null

# shellcheck disable=SC2206  # FUZZ_ARGS is a list of flags
extra=(${FUZZ_ARGS:-})
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
# run_one NAME: one harness for the time given; its summary lines are printed
# when it ends, and its exit status and executions go to $results/NAME.
run_one() {
  local name=$1 corpus=build/fuzz/corpus/$1 artifacts=build/fuzz/artifacts
  local log=build/fuzz/$1.log seeds=() status=0 runs
  mkdir -p "$corpus" "$artifacts"
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  # -timeout: one input taking this long is a hang; -rss_limit_mb: memory
  # that grows with the input is a finding too.
  "build/fuzz/tests/fuzz/fuzz_$name" "$corpus" "${seeds[@]}" \
      -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
      -rss_limit_mb=1024 -max_len=4096 -artifact_prefix="$artifacts/$name-" \
      "${extra[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $name: ${runs:-?} executions in ${seconds}s, exit status $status"
  [ "$status" -eq 0 ] || tail -40 "$log"
  echo "$status ${runs:-0}" >"$results/$name"
}

# Each harness is one process on one core: as many at a time as there are
# cores (FUZZ_JOBS), so the machine's time goes to fuzzing, not waiting.
jobs=${FUZZ_JOBS:-$(nproc)}
echo "== fuzz ${harnesses[*]}: ${seconds}s each, $jobs at a time"
for name in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait
failed=0
total=0
for name in "${harnesses[@]}"; do
  read -r status runs <"$results/$name"
  [ "$status" -eq 0 ] || failed=1
  total=$((total + runs))
done
echo "fuzz: $total executions in total"
if [ -n "$(ls -A build/fuzz/artifacts 2>/dev/null)" ]; then
  echo "fuzz: findings in build/fuzz/artifacts:" && ls build/fuzz/artifacts
fi
exit $failed
