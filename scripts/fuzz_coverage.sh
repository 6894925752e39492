#!/usr/bin/env bash
# Line and branch coverage that a fuzz corpus gives the product's code:
# builds the harness once more with clang's source-based coverage (in
# build/fuzz-coverage, no sanitizers), runs every input of the corpus through
# it once, and prints llvm-cov's report.
#   scripts/fuzz_coverage.sh HARNESS CORPUS_DIR... [-- SOURCE...]
# HARNESS is NAME for tests/fuzz/fuzz_NAME.cpp; SOURCE defaults to the
# console's and the IO area's own files. Example, after scripts/fuzz.sh:
#   scripts/fuzz_coverage.sh console build/fuzz/corpus/console
set -euo pipefail
cd "$(dirname "$0")/.."

name=${1:?usage: scripts/fuzz_coverage.sh HARNESS CORPUS_DIR... [-- SOURCE...]}
shift
corpora=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do corpora+=("$1"); shift; done
[ $# -gt 0 ] && shift
sources=("$@")
if [ ${#sources[@]} -eq 0 ]; then
  for f in console/*.cpp console/*.h ioarea/*.cpp ioarea/*.h; do
    case $f in *_test.cpp | *_win32.cpp) ;; *) sources+=("$f") ;; esac
  done
fi
[ ${#corpora[@]} -gt 0 ] || { echo "fuzz_coverage: no corpus given" >&2; exit 2; }

build=build/fuzz-coverage
cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUILLOU_BUILD_TESTS=ON -DQUILLOU_FUZZ=ON \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null
cmake --build "$build" --target "fuzz_$name" -j "$(nproc)" >/dev/null

program=$build/tests/fuzz/fuzz_$name
profile=$build/fuzz_$name
rm -f "$profile".profraw "$profile".profdata
LLVM_PROFILE_FILE=$profile.profraw "$program" -runs=0 "${corpora[@]}" \
    >"$profile.log" 2>&1
llvm-profdata merge -o "$profile.profdata" "$profile.profraw"
llvm-cov report "$program" -instr-profile="$profile.profdata" "${sources[@]}"
