#!/usr/bin/env bash
# Checks that the C and C++ sources are as clang-format (.clang-format) lays
# them out; with --fix, lays them out so.
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run --Werror)
[ "${1:-}" = --fix ] && mode=(-i)
# The project's own files: what git tracks, or in an unpacked source tree
# everything outside build/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
if ! clang-format "${mode[@]}" "${files[@]}"; then
  echo "check-format: the files above differ from .clang-format's layout;" \
       "scripts/check-format.sh --fix lays them out" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format lays them out"
