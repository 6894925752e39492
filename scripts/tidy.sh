#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the product's own sources for this platform:
# the IO area, the console, quillou.cpp, quillosim and quillostat; not the
# tests, not the other platform's files. Uses BUILD_DIR/compile_commands.json
# (the native preset writes it). Exits non-zero on any finding.
#   scripts/tidy.sh [BUILD_DIR]    (default build/native)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
[ -f "$build/compile_commands.json" ] ||
  { echo "tidy: no $build/compile_commands.json; run: cmake --preset native" >&2; exit 1; }

sources=(quillou.cpp)
for f in ioarea/*.cpp console/*.cpp sim/*.cpp quillostat/*.cpp; do
  case $f in
    *_test.cpp | *_win32.cpp) ;;
    *) sources+=("$f") ;;
  esac
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$build" >"$log" 2>&1 || status=$?
# clang-tidy's own counts ("N warnings generated") are noise; findings are not.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
# A finding in a header shows once per file that includes it: count it once.
findings=$({ grep -E ': (warning|error):' "$log" || true; } | sort -u | wc -l)
echo "tidy: ${#sources[@]} files, $findings distinct findings"
exit "$status"
