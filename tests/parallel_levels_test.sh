#!/usr/bin/env bash
# README.md's by-hand line for the jobs (`export CMAKE_BUILD_PARALLEL_LEVEL=...
# CTEST_PARALLEL_LEVEL=...`), run as written by sh, must set what ./test.sh
# sets by default, so that changing one and forgetting the other fails here.
#
# Usage: parallel_levels_test.sh SOURCE_DIR
set -euo pipefail
source=$1
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

# shellcheck disable=SC2016  # backquotes and $ are the README's own text
line=$(grep -o '`export CMAKE_BUILD_PARALLEL_LEVEL=[^`]*`' "$source/README.md" | tr -d '`' || true)
[ "$(printf '%s' "$line" | grep -c .)" -eq 1 ] ||
  { echo "FAIL: README.md: not exactly one \`export CMAKE_BUILD_PARALLEL_LEVEL=...\`: '$line'" >&2; exit 1; }
# shellcheck disable=SC2016  # expanded by the inner sh
readme=$(env -u CMAKE_BUILD_PARALLEL_LEVEL -u CTEST_PARALLEL_LEVEL \
  sh -c "$line"'; echo "$CMAKE_BUILD_PARALLEL_LEVEL $CTEST_PARALLEL_LEVEL"') ||
  fail "README.md's line failed in sh: $line"

# test.sh's defaults: NAME=${NAME:-EXPRESSION}, each EXPRESSION evaluated.
test_sh=""
for name in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL; do
  expression=$(sed -n "s/^$name=\${$name:-\(.*\)}\$/\1/p" "$source/test.sh")
  [ "$(printf '%s' "$expression" | grep -c .)" -eq 1 ] ||
    { fail "test.sh: not one default for $name: '$expression'"; continue; }
  test_sh="$test_sh $(sh -c "echo $expression")"
done
test_sh=${test_sh# }

[ "$readme" = "$test_sh" ] ||
  fail "README.md's line sets '$readme' (build, test), test.sh '$test_sh'"
[ "$status" -eq 0 ] && echo "ok: README.md's line and test.sh both set '$readme'"
exit "$status"
