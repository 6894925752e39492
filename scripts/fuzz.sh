#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset "fuzz") and runs each for SECONDS.
#   scripts/fuzz.sh SECONDS [HARNESS...]   (default: all four, one after another)
# New corpus entries go to build/fuzz/corpus/<name>, findings (crash-*,
# timeout-*, leak-*) to build/fuzz/artifacts/: the committed seed corpus in
# tests/fuzz/corpus/<name> is only read. Exits non-zero if any harness finds
# a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: scripts/fuzz.sh SECONDS [HARNESS...]}
shift
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(line_reader console report stat_format)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

failed=0
total=0
for name in "${harnesses[@]}"; do
  corpus=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts
  mkdir -p "$corpus" "$artifacts"
  log=build/fuzz/$name.log
  echo "== fuzz $name for ${seconds}s"
  status=0
  # -timeout: one input taking this long is a hang; -rss_limit_mb: memory
  # that grows with the input is a finding too.
  build/fuzz/tests/fuzz/fuzz_$name "$corpus" "tests/fuzz/corpus/$name" \
      -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
      -rss_limit_mb=1024 -max_len=4096 -artifact_prefix="$artifacts/$name-" \
      >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $name: ${runs:-?} executions, exit status $status"
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -40 "$log"
  fi
  total=$((total + ${runs:-0}))
done
echo "fuzz: $total executions in total"
if [ -n "$(ls -A build/fuzz/artifacts 2>/dev/null)" ]; then
  echo "fuzz: findings in build/fuzz/artifacts:" && ls build/fuzz/artifacts
fi
exit $failed
