#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows targets, and
# runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

# Each stage's heading says when it began, counted from here.
started=$SECONDS
stage() { printf '== [%d:%02d] %s\n' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)) "$*"; }

# First, how the Windows programs can run here, since that decides what to
# install and build.
route=$(./scripts/i386.sh probe)
if [ "$route" = native ]; then
  windows=win32
  bits=32
  stage "Windows programs: this kernel runs 32-bit code, so the whole Windows" \
        "suite runs on the shipped 32-bit programs under 32-bit Wine"
else
  windows=win64
  bits=64
  stage "Windows programs: this kernel cannot run 32-bit code itself, so the" \
        "whole Windows suite runs on the x86-64 build of the same sources under" \
        "64-bit Wine, and the shipped 32-bit programs run a smoke set under" \
        "32-bit Wine through user-mode emulation (qemu-i386)"
fi
./scripts/install-deps.sh all "$route"

# Builds and test runs use every core the machine has.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

# The checks that need no build come first, so a layout or tidy finding
# fails in the first minutes, not after the slow stages.
stage "clang-format on all C++; clang-tidy on the product's sources"
./scripts/check-format.sh
cmake --preset native >/dev/null
./scripts/tidy.sh

# ---- Sentinels (scripts/sentinel.sh) -----------------------------------------
# A manager on each IO area name in this machine's /dev/shm, which no stage
# may reach; checked at the end.
stage "sentinels: a stand-in on each IO area name in this machine's /dev/shm"
sentinel_dir=$(mktemp -d "${TMPDIR:-/tmp}/quillou-sentinel.XXXXXX")
./scripts/sentinel.sh start "$sentinel_dir" $$
# ---- end of the sentinels' start ---------------------------------------------

# shellcheck source=scripts/wine_env.sh
source scripts/wine_env.sh
smoke_pid=
finish() {
  if [ -n "$smoke_pid" ]; then kill -TERM -- "-$smoke_pid" 2>/dev/null || true; fi
  if [ -n "${WINEPREFIX:-}" ]; then wine_stop; fi
}
trap finish EXIT

zip=build/win32/package/quillou-$(sed -n 's/^project(QuilloU VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-win32.zip
win32_build() {
  cmake --preset win32 >/dev/null
  cmake --build --preset win32
  ./scripts/check-windows-exe.sh build/win32/quillou.exe build/win32/quillosim.exe \
    build/win32/quillostat.exe
  # The release ZIP, with SHA256SUMS beside it.
  cpack --config build/win32/CPackConfig.cmake -G ZIP -B build/win32/package
}

if [ "$route" = emulated ]; then
  # Each emulated start of a 32-bit program takes about a minute, so the
  # smoke set starts now and runs beside the native stages, in a process
  # group of its own that ends with this script.
  stage "32-bit Windows build and release ZIP; the smoke set on the ZIP's" \
        "programs starts in the background (log: build/win32/smoke.log)"
  win32_build
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 --target quillosim
  setsid ./scripts/smoke-win32.sh "$zip" build/win32 build/win64 \
    >build/win32/smoke.log 2>&1 </dev/null &
  smoke_pid=$!
fi

stage "native build and tests"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native

stage "install as README.md shows it (preset run, into build/run)"
./scripts/check-install.sh

stage "native suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

stage "fuzzing (libFuzzer, 20 seconds per harness, one per core; the long form is scripts/fuzz.sh 600)"
./scripts/fuzz.sh 20

stage "soak through the stand-in, short form"
./scripts/soak.sh 200 300

if [ "$route" = native ]; then
  stage "32-bit Windows build and release ZIP"
  win32_build
else
  stage "x86-64 build of the Windows sources"
  cmake --build --preset win64
fi

# One wineserver for the whole run; Wine's helper processes are started here,
# so they never hold a test's pipes open.
wine_env "$root/build/wineprefix$bits"
wine_start "$(wine_program "$bits")" || true

stage "Windows tests ($windows, under Wine)"
# As many cases at a time as there are Wine lanes (scripts/wine_env.sh): a
# Windows case mostly waits on Wine, so one more than the cores.
ctest --preset "$windows" -j "$(e2e_wine_lanes "build/$windows" | wc -l)"
WINE_BITS=$bits ./scripts/soak.sh 200 0 "build/$windows"

stage "Windows release ZIP"
# Where 32-bit programs cannot start, the x86-64 build's programs stand in
# for the start-up check; the smoke set starts the ZIP's own.
./scripts/check-release.sh "$zip" $([ "$route" = emulated ] && echo build/win64)

if [ "$route" = emulated ]; then
  stage "smoke set of the shipped 32-bit programs under emulation (waiting for it)"
  status=0
  wait "$smoke_pid" || status=$?
  smoke_pid=
  cat build/win32/smoke.log
  [ "$status" -eq 0 ] || { echo "test.sh: the smoke set failed" >&2; exit 1; }
fi
# ---- Sentinels (scripts/sentinel.sh) -----------------------------------------
stage "sentinels: untouched by the whole run"
./scripts/sentinel.sh check "$sentinel_dir"
# ---- end of the sentinels' check ---------------------------------------------
stage "done"
