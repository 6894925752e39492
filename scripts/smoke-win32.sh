#!/usr/bin/env bash
# The shipped 32-bit Windows programs on a machine whose kernel cannot run
# 32-bit code: a smoke set under 32-bit Wine through user-mode emulation
# (qemu-i386 in a private binfmt_misc, scripts/i386.sh), while the whole
# Windows suite runs on the x86-64 build of the same sources.
#
# Usage: scripts/smoke-win32.sh ZIP WIN32_BUILD WIN64_BUILD
#   ZIP          the release ZIP; its quillou.exe and quillostat.exe are
#                the programs tested, exactly as shipped
#   WIN32_BUILD  the 32-bit build (its tests/unit_tests.exe runs too)
#   WIN64_BUILD  the x86-64 build, whose quillosim.exe is the manager of
#                every case: only the programs under test pay for emulation
#
# A 32-bit start costs a few seconds of emulated Wine start-up with qemu-i386
# 10, but about a minute where only qemu 7.2 can be had (scripts/i386.sh), so
# the set is the end-to-end cases marked "smoke" (each shows several
# behaviours in one start) and one run of the 32-bit unit tests, in two lanes,
# one per core.
# A lane has a 64-bit Wine prefix of its own whose 32-bit system directory
# links Wine's 32-bit builtins (making a 32-bit prefix under emulation would
# take a quarter of an hour), and its own wineserver, since the cases of one
# wineserver share one namespace of sections.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/wine_env.sh
source "$here/wine_env.sh"
wine64=$(wine_program 64)
lanes=2

# The unit tests that run under emulation: all but those that make the view
# fault on purpose. qemu-i386 (7.2 and 10.0 alike) hands such a fault to
# 32-bit Wine without the page-fault trap number, so Wine reports an illegal
# instruction, which the guard rightly does not take; the guard's 32-bit code
# is tested where 32-bit code runs natively.
unit_filter='AccessModeNameTest.*:AttachTest.*'
unit_filter+=':NumberFormsTest.*:LineInputTest.*:ConsoleErrorMessageTest.*'
unit_filter+=':FailureReportTest.*:DecimalSeparatorTest.*:LowerCaseTest.*'
unit_filter+=':LocaleTest.*:PipeEndTest.*:CopyPrimitiveTest.CopiesWhenTheMemoryIsThere'

case "${1:-}" in
  --make-prefixes)
    # In the namespace, before i386 programs run there: wineboot's 32-bit
    # half fails at once instead of running emulated for minutes.
    work=$2
    for lane in $(seq 0 $((lanes - 1))); do
      (
        e2e_wine_env "$work/lane$lane"
        mkdir -p "$WINEPREFIX"
        WINEARCH=win64 "$wine64" wineboot -i >/dev/null 2>&1 </dev/null || true
        wine_stop
        cp -sn /usr/lib/i386-linux-gnu/wine/i386-windows/*.dll \
          /usr/lib/i386-linux-gnu/wine/i386-windows/*.exe \
          "$WINEPREFIX/drive_c/windows/syswow64/"
      ) &
    done
    wait
    exit 0
    ;;
  --lane)
    lane=$2 work=$3 win32=$4 win64=$5
    e2e_wine_env "$work/lane$lane"
    # A persistent wineserver would keep the namespace alive: it goes with
    # the lane, also when test.sh ends the lane early.
    trap wine_stop EXIT
    trap 'exit 143' TERM INT
    # Wine's own helper processes start here, outside every case's pipes.
    wine_start "$wine64"
    status=0
    if [ "$lane" = 1 ]; then
      echo "smoke-win32: lane $lane: 32-bit unit_tests.exe"
      "$(wine_program 32)" "$win32/tests/unit_tests.exe" --gtest_brief=1 \
        --gtest_filter="$unit_filter" </dev/null || status=$?
    fi
    echo "smoke-win32: lane $lane: end-to-end cases"
    (
      cd "$here/../tests/e2e"
      export QUILLOU_E2E_PRIVATE=$$ QUILLOU_E2E_PATIENCE=900 PYTHONDONTWRITEBYTECODE=1
      /usr/bin/python3 -m pytest -p no:cacheprovider -q -rA -m smoke \
        --basetemp "$work/lane$lane/pytest" --shard "$lane/$lanes" \
        --target win32 --build-dir "$work/shipped" --sim-build-dir "$win64" .
    ) || status=$?
    exit "$status"
    ;;
esac

[ $# -eq 3 ] || { echo "usage: smoke-win32.sh ZIP WIN32_BUILD WIN64_BUILD" >&2; exit 2; }
zip=$(realpath "$1") win32=$(realpath "$2") win64=$(realpath "$3")
work=$win32/emulated-smoke
if [ -d "$work" ]; then
  for dir in "$work"/lane*; do
    if [ -d "$dir" ]; then (e2e_wine_env "$dir" && wine_stop); fi
  done
  rm -rf "$work"
fi
mkdir -p "$work/shipped"
(cd "$work/shipped" && cmake -E tar xf "$zip")
for program in quillou quillostat; do
  case "$(file -b "$work/shipped/$program.exe")" in
    "PE32 executable (console) Intel 80386"*) ;;
    *) echo "smoke-win32: the ZIP's $program.exe is not a 32-bit program" >&2; exit 1 ;;
  esac
done

started=$SECONDS
self=$(realpath "$0")
# Each lane's output goes to a file and is shown whole at its end, so the
# two never interleave.
"$here/i386.sh" emulate --before "\"$self\" --make-prefixes \"$work\"" bash -c '
  self=$1 work=$2 lanes=$3; shift 3
  pids=()
  for lane in $(seq 0 $((lanes - 1))); do
    "$self" --lane "$lane" "$work" "$@" >"$work/lane$lane.log" 2>&1 &
    pids+=($!)
  done
  status=0
  for lane in $(seq 0 $((lanes - 1))); do
    code=0
    wait "${pids[$lane]}" || code=$?
    cat "$work/lane$lane.log"
    echo "smoke-win32: lane $lane exit code $code"
    [ "$code" -eq 0 ] || status=1
  done
  exit "$status"' sh "$self" "$work" "$lanes" "$win32" "$win64" || {
  echo "smoke-win32: FAIL after $((SECONDS - started)) s" >&2
  exit 1
}
echo "smoke-win32: PASS: the ZIP's 32-bit programs under emulation," \
     "$((SECONDS - started)) s"
