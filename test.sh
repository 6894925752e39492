#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows targets, and
# runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

./scripts/install-deps.sh all

# Each stage's heading says when it began, counted from here.
started=$SECONDS
stage() { printf '== [%d:%02d] %s\n' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)) "$*"; }

stage "native build and tests"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native
./scripts/check-install.sh build/native

stage "native suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

stage "fuzzing (libFuzzer, a minute per harness, one per core)"
./scripts/fuzz.sh 60

stage "clang-tidy on the product's sources"
./scripts/tidy.sh

stage "soak through the stand-in, short form"
./scripts/soak.sh 200 300

stage "32-bit Windows build"
cmake --preset win32 >/dev/null
cmake --build --preset win32
./scripts/check-windows-exe.sh build/win32/quillou.exe build/win32/quillosim.exe \
  build/win32/quillostat.exe

# The Windows suite runs under 32-bit Wine, as the shipped 32-bit programs
# run. A kernel without 32-bit support cannot start them; only when asked
# (QUILLOU_WINE64=1, never on CI) does the suite then run the same Windows
# sources built as x86-64 code under 64-bit Wine instead.
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  windows=win32
  bits=32
elif [ "${QUILLOU_WINE64:-}" = 1 ] && [ "${CI:-}" != true ]; then
  echo "== WARNING: 32-bit Wine cannot run here; QUILLOU_WINE64=1 given, so the" \
       "Windows tests run as x86-64 code under 64-bit Wine, NOT the shipped" \
       "32-bit programs" >&2
  windows=win64
  bits=64
  cmake --preset win64 >/dev/null
  cmake --build --preset win64
else
  echo "test.sh: 32-bit Wine cannot run on this machine (a kernel without" \
       "32-bit support?), so the shipped 32-bit programs cannot be tested." \
       "Set QUILLOU_WINE64=1 to test the x86-64 build under 64-bit Wine" \
       "instead (not allowed on CI)." >&2
  exit 1
fi

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$root/build/wineprefix$bits"
# One wineserver for the whole run; Wine's helper processes are started here,
# with their output going nowhere, so they never hold a test's pipes open.
wineserver -p 2>/dev/null || true  # already running for this prefix is fine
trap 'wineserver -k 2>/dev/null || true' EXIT
./cmake/wine-run.sh "$bits" cmd /c exit >/dev/null 2>&1 </dev/null || true

stage "Windows tests ($windows, under Wine)"
ctest --preset "$windows"
WINE_BITS=$bits ./scripts/soak.sh 200 0 "build/$windows"

stage "Windows release ZIP"
cpack --config build/win32/CPackConfig.cmake -G ZIP -B build/win32/package
# Where 32-bit programs cannot start, the x86-64 build's programs stand in.
./scripts/check-release.sh build/win32/package/quillou-1.4.3.1-win32.zip \
  $([ "$windows" = win64 ] && echo build/win64)
stage "done"
