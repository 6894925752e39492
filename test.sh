#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows targets, and
# runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

# Each stage's heading says when it began, counted from here.
# Each stage's start is kept for the table of where the time went, printed
# however the run ends. A stage first looks at the jobs running beside
# (below): one that failed ends the run there, not at its await.
started=$SECONDS
declare -A beside_pids=()
stage_names=()
stage_starts=()
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
stage() {
  check_beside
  stage_names+=("$*")
  stage_starts+=($((SECONDS - started)))
  printf '== [%s] %s\n' "$(clock $((SECONDS - started)))" "$*"
}
stage_table() {
  local i end
  [ "${#stage_names[@]}" -gt 0 ] || return 0
  echo "== where the time went (minutes:seconds)"
  for i in "${!stage_names[@]}"; do
    end=${stage_starts[i + 1]:-$((SECONDS - started))}
    printf '%6s  %s\n' "$(clock $((end - stage_starts[i])))" "${stage_names[i]:0:72}"
  done
  printf '%6s  %s\n' "$(clock $((SECONDS - started)))" "in all"
}

# beside NAME COMMAND...: runs COMMAND beside the stages that follow, in a
# process group of its own that ends with this script, its output going to
# build/NAME.log. await NAME waits for it, shows that log whole, and ends
# this script if it failed.
# A job that fails says so at once, while the stage beside it goes on; the
# next stage then ends the run with its log (check_beside).
beside() {
  local name=$1
  shift
  mkdir -p build
  # shellcheck disable=SC2016 # expanded by the inner bash
  setsid bash -c '
    name=$1
    shift
    status=0
    "$@" 3>&- || status=$?
    [ "$status" -eq 0 ] || echo "test.sh: $name failed (exit $status," \
      "build/$name.log); the run ends at the next stage" >&3
    exit "$status"' beside "$name" "$@" 3>&2 >"build/$name.log" 2>&1 </dev/null &
  beside_pids[$name]=$!
}
await() {
  local name=$1 status=0
  if [ -n "${beside_pids[$name]:-}" ]; then
    wait "${beside_pids[$name]}" || status=$?
    unset "beside_pids[$name]"
  fi
  cat "build/$name.log"
  [ "$status" -eq 0 ] || { echo "test.sh: $name failed (build/$name.log)" >&2; exit 1; }
}
# Ends the run, with its log, once a job beside has ended and failed; one
# that succeeded is shown at its await.
check_beside() {
  local name status
  for name in "${!beside_pids[@]}"; do
    kill -0 "${beside_pids[$name]}" 2>/dev/null && continue
    status=0
    wait "${beside_pids[$name]}" || status=$?
    unset "beside_pids[$name]"
    if [ "$status" -ne 0 ]; then
      cat "build/$name.log"
      echo "test.sh: $name failed (build/$name.log)" >&2
      exit 1
    fi
  done
}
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

# shellcheck source=scripts/wine_env.sh
source scripts/wine_env.sh
finish() {
  local pid
  stage_table
  for pid in "${beside_pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  if [ -n "${WINEPREFIX:-}" ]; then wine_stop; fi
}
trap finish EXIT

# What the checks and the native builds need first; the rest (the Windows
# cross compilers and Wine above all, most of a first install) installs
# beside them.
stage "the tools the checks and builds need; the others install beside the" \
      "next stages (log: build/install-rest.log)"
./scripts/install-deps.sh build
beside install-rest ./scripts/install-deps.sh all "$route"

# Builds use every core the machine has. Test runs take one entry more: many
# entries spend part of their time waiting (on a stand-in's poll, a terminal,
# a time-out), and with one entry per core a quarter of the cores' time went
# idle (2 cores, sanitizer suite: 139 s with 2 at a time, 111 s with 3, and
# no quicker with 4).
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(($(nproc) + 1))}
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

# The checks that need no build come first, so a layout or tidy finding
# fails in the first minutes, not after the slow stages.
stage "clang-format on all C++; clang-tidy on the product's sources"
./scripts/check-format.sh
cmake --preset native >/dev/null
./scripts/tidy.sh

stage "native build, beside the install of the other tools"
cmake --build --preset native  # configured above, for clang-tidy

# ---- Sentinels (scripts/sentinel.sh) -----------------------------------------
# A manager on each IO area name in this machine's /dev/shm, which no stage
# may reach; checked at the end. They start as soon as there is a stand-in,
# before any stage runs a program.
stage "sentinels: a stand-in on each IO area name in this machine's /dev/shm"
sentinel_dir=$(mktemp -d "${TMPDIR:-/tmp}/quillou-sentinel.XXXXXX")
./scripts/sentinel.sh start "$sentinel_dir" $$ build/native/quillosim
# ---- end of the sentinels' start ---------------------------------------------

stage "sanitizer build, beside the install of the other tools"
cmake --preset asan >/dev/null
cmake --build --preset asan

stage "the other tools the tests need (waiting for their install)"
await install-rest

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
  # The smoke set mostly waits on emulated Wine: it starts now and runs
  # beside the native stages.
  stage "32-bit Windows build and release ZIP; the smoke set on the ZIP's" \
        "programs starts beside the next stages (log: build/smoke-win32.log)"
  win32_build
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 --target quillosim
  beside smoke-win32 ./scripts/smoke-win32.sh "$zip" build/win32 build/win64
fi

stage "native tests"
ctest --preset native

stage "install as README.md shows it (preset run, into build/run)"
./scripts/check-install.sh

# The soak mostly waits on the stand-in's polls: it runs beside the
# sanitizer suite and fuzzing, which keep the cores busy.
stage "soak through the stand-in, short form, starts beside the next stages" \
      "(log: build/soak-native.log)"
beside soak-native ./scripts/soak.sh 200 300

stage "native suite under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --preset asan

stage "fuzzing (libFuzzer, 20 seconds per harness, one per core; the long form is scripts/fuzz.sh 600)"
./scripts/fuzz.sh 20

stage "soak through the stand-in, short form (waiting for it)"
await soak-native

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

stage "Windows tests ($windows, under Wine), the soak under Wine beside them"
# The soak has a prefix and wineserver of its own; the cases run as many at
# a time as there are Wine lanes (scripts/wine_env.sh): a Windows case
# mostly waits on Wine, so one more than the cores.
beside soak-windows env WINE_BITS=$bits ./scripts/soak.sh 200 0 "build/$windows"
ctest --preset "$windows" -j "$(e2e_wine_lanes "build/$windows" | wc -l)"
await soak-windows

stage "Windows release ZIP"
# Where 32-bit programs cannot start, the x86-64 build's programs stand in
# for the start-up check; the smoke set starts the ZIP's own.
./scripts/check-release.sh "$zip" $([ "$route" = emulated ] && echo build/win64)

if [ "$route" = emulated ]; then
  stage "smoke set of the shipped 32-bit programs under emulation (waiting for it)"
  await smoke-win32
fi
# ---- Sentinels (scripts/sentinel.sh) -----------------------------------------
stage "sentinels: untouched by the whole run"
./scripts/sentinel.sh check "$sentinel_dir"
# ---- end of the sentinels' check ---------------------------------------------
stage "done"
