#!/usr/bin/env bash
# QuilloU benchmarks: builds what they need (build/bench-*), runs them and
# writes bench/RESULTS.md. Raw figures stay in build/bench-results/.
#
# The whole run happens in a private mount namespace with its own /dev/shm
# (scripts/private_shm.sh), so a QUILLO_IO object of anybody else (a test run,
# a real manager) can neither turn up in these sessions nor be disturbed by
# them. It needs root: for that namespace (Wine, which the Windows figures
# need, does not run in the user namespace an ordinary user would get) and to
# install what is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

# shellcheck source=scripts/private_shm.sh
source "$root/scripts/private_shm.sh"
# shellcheck source=scripts/wine_env.sh
source "$root/scripts/wine_env.sh"
if ! private_shm_inside; then
  export QUILLOU_BENCH_STARTED=$(date +%s)
fi
private_shm_enter --real-root "$here/run.sh" "$@" || {
  echo "bench/run.sh: run it as root: it runs in a /dev/shm of its own" >&2
  exit 1
}
started=${QUILLOU_BENCH_STARTED:-$(date +%s)}
shm_note="a private /dev/shm (own mount namespace)"

say() { printf '== %s\n' "$*" >&2; }
# Announces a benchmark and notes the load average it starts under.
stage() {
  say "$*"
  echo "${1%%:*} $(cut -d' ' -f1 /proc/loadavg)" >>"$R/loads.txt"
}
trap 'echo "bench/run.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

# --- Tools -------------------------------------------------------------------
want=(hyperfine time valgrind python3 cmake make gcc g++ binutils
      g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686
      binutils-mingw-w64-x86-64 wine64)
missing=()
for package in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Builds ------------------------------------------------------------------
B=$root/build
TOOLS=$B/bench-tools
R=$B/bench-results
W=$(mktemp -d "${TMPDIR:-/tmp}/quillou-bench.XXXXXX")
rm -rf "$R"
mkdir -p "$TOOLS" "$R"
log=$R/build.log

SIM_PID=
WINE_STARTED=
cleanup() {
  if [ -n "$SIM_PID" ]; then kill -TERM "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  if [ -n "$WINE_STARTED" ]; then wine_stop; fi
  rm -rf "$W"
}
trap cleanup EXIT

build() {  # build DIR "TARGETS" [cmake args...]
  local dir=$1 targets=$2
  shift 2
  # shellcheck disable=SC2086
  if ! { cmake -S "$root" -B "$B/$dir" -DQUILLOU_BUILD_TESTS=OFF "$@" &&
         cmake --build "$B/$dir" -j "$(nproc)" --target $targets; } >>"$log" 2>&1; then
    tail -n 15 "$log" >&2
    echo "bench/run.sh: building $targets in build/$dir failed" >&2
    exit 1
  fi
}
say "building (log: $log)"
build bench-native "quillou quillostat" -DCMAKE_BUILD_TYPE=Release
# The same programs linked dynamically against libc.so.6, as every build did
# before the static link: the start-up rows time both in the same rounds.
build bench-native-dynamic "quillou quillostat" -DCMAKE_BUILD_TYPE=Release \
  -DQUILLOU_STATIC_PROGRAMS=OFF
# quillosim only serves the sessions; it is built as the native preset builds
# it (RelWithDebInfo), since gcc's -O3 warnings need not hold it back here.
build bench-sim quillosim -DCMAKE_BUILD_TYPE=RelWithDebInfo
build bench-win32 quillou -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
build bench-win64 quillou -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake"
Q=$B/bench-native/quillou
QSTAT=$B/bench-native/quillostat
QDYN=$B/bench-native-dynamic/quillou
QSTATDYN=$B/bench-native-dynamic/quillostat
SIM=$B/bench-sim/quillosim
QEXE=$B/bench-win64/quillou.exe
Q32=$B/bench-win32/quillou.exe
g++ -O2 -std=c++20 -I"$root" "$here/answer_latency.cpp" -o "$TOOLS/answer_latency"
gcc -O2 "$here/rusage_run.c" -o "$TOOLS/rusage_run"
gcc -O2 "$here/floor_sleep.c" -o "$TOOLS/floor_sleep"
gcc -O2 -static "$here/stdin_from.c" -o "$TOOLS/stdin_from"
GEN=(python3 "$here/gen.py")

# --- Machine -----------------------------------------------------------------
{
  echo "nproc=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "kernel=$(uname -sr)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "gcc=$(gcc -dumpversion)"
  echo "mingw=$(x86_64-w64-mingw32-gcc-posix -dumpversion 2>/dev/null || echo '?')"
  echo "wine=$(/usr/lib/wine/wine64 --version 2>/dev/null || echo '?')"
  echo "hyperfine=$(hyperfine --version | cut -d' ' -f2)"
  echo "valgrind=$(valgrind --version)"
  echo "shm=$shm_note"
  echo "locale=LC_ALL=${LC_ALL-(unset)}, LC_CTYPE=${LC_CTYPE-(unset)}, LC_NUMERIC=${LC_NUMERIC-(unset)}, LANG=${LANG-(unset)}"
} >"$R/machine.txt"
fig() { echo "$1=$2" >>"$R/figures.txt"; }

# --- The stand-in manager ----------------------------------------------------
SIM_SETS=(--set StructLength=984 --set StructVersion=3 --set ProgramVersion=2.17
  --set ProcessCounter=123456 --set DataVolumeTotal=7340032
  --set OnlineTimeTotal=52345 --set OnlineTimeCurrent=3600 --set OfflineTime=12
  --set UpSpeed=12345 --set DownSpeed=456789 --set NetworkModeCode=2
  --set SignalRaw=21 --set SignalPercent=68 --set SignalDbm=-71
  --set "NetworkName=Quillo Mobile" --set Plmn=26201 --set Lac=1A2B
  --set CellId=9F3C --set "StatusMessage=Verbunden mit internet.quillo.de"
  --set MiniMessage=Online --set "ErrorMessage=Kein Fehler")
start_sim() {
  "$SIM" "${SIM_SETS[@]}" "$@" >"$W/sim.out" 2>&1 &
  SIM_PID=$!
  for _ in $(seq 100); do
    grep -q ready "$W/sim.out" && return 0
    sleep 0.1
  done
  echo "quillosim did not start: $(cat "$W/sim.out")" >&2
  exit 1
}
stop_sim() {
  kill -TERM "$SIM_PID"
  wait "$SIM_PID" || true
  SIM_PID=
}
no_io_area() {
  if [ -e /dev/shm/QUILLO_IO ] || [ -e '/dev/shm/Global\QUILLO_IO' ]; then
    echo "an IO area exists in /dev/shm; the no-IO-area benchmarks need none" >&2
    exit 1
  fi
}
hf() { hyperfine --style basic "$@" >>"$R/hyperfine.log" 2>&1; }
# Runs the commands in ROUNDS hyperfine rounds, reversing their order every
# other round, so a change in the machine's load falls on all of them alike.
# HF_OPTIONS holds extra hyperfine options, HF_PREPARE a command to run before
# every timed run.
hf_rounds() {  # hf_rounds NAME ROUNDS WARMUP RUNS LABEL COMMAND [LABEL COMMAND]...
  local name=$1 rounds=$2 warmup=$3 runs=$4 k i
  shift 4
  local forward=() backward=() prepare=()
  [ -n "${HF_PREPARE:-}" ] && prepare=(--prepare "$HF_PREPARE")
  while [ $# -gt 0 ]; do
    forward+=(-n "$1" "$2")
    backward=(-n "$1" "$2" "${backward[@]}")
    shift 2
  done
  fig "${name}_load_before" "$(cut -d' ' -f1 /proc/loadavg)"
  for k in $(seq "$rounds"); do
    if [ $((k % 2)) = 1 ]; then set -- "${forward[@]}"; else set -- "${backward[@]}"; fi
    # shellcheck disable=SC2086
    hf ${HF_OPTIONS:-} "${prepare[@]}" --warmup "$warmup" --runs "$runs" \
      --export-json "$R/$name.round$k.json" "$@"
  done
  fig "${name}_load_after" "$(cut -d' ' -f1 /proc/loadavg)"
}

# --- 1: start-up to exit, native --------------------------------------------
stage "1: start-up, native"
no_io_area
printf 'QUIT\n' >"$W/quit.in"
"$Q" <"$W/quit.in" >"$W/startup.out"
grep -q 'Access Mode: NONE' "$W/startup.out"
mkdir -p "$TOOLS/native-inc"
"${GEN[@]}" c-array "$W/startup.out" "$TOOLS/native-inc/floor_bytes.inc"
gcc -O2 -static -I"$TOOLS/native-inc" "$here/floor_write.c" -o "$TOOLS/floor_startup"
# The same floor linked against libc.so.6 as quillou is: what the dynamic
# loader alone adds to a program that does nothing else.
gcc -O2 -I"$TOOLS/native-inc" "$here/floor_write.c" -o "$TOOLS/floor_startup_dynamic"
"$TOOLS/floor_startup" <"$W/quit.in" >"$W/floor.out"
cmp "$W/startup.out" "$W/floor.out"
"$TOOLS/floor_startup_dynamic" <"$W/quit.in" >"$W/floor.out"
cmp "$W/startup.out" "$W/floor.out"
"$QDYN" <"$W/quit.in" >"$W/floor.out"
cmp "$W/startup.out" "$W/floor.out"
# Instructions of the same sessions: not touched by other load.
for p in floor_startup quillou quillou_dynamic; do
  exe=$TOOLS/floor_startup
  [ $p = quillou ] && exe=$Q
  [ $p = quillou_dynamic ] && exe=$QDYN
  valgrind --tool=callgrind --callgrind-out-file="$R/callgrind.startup.$p.out" \
    "$exe" <"$W/quit.in" >/dev/null 2>>"$R/valgrind.log"
  fig "b1_ir_$p" "$(awk '/^(summary|totals):/ { print $2; exit }' "$R/callgrind.startup.$p.out")"
done
callgrind_annotate --inclusive=yes "$R/callgrind.startup.quillou.out" \
  >"$R/callgrind.startup.quillou.annotate.txt" 2>/dev/null || true
HF_OPTIONS=-N hf_rounds b1 8 10 100 floor "$TOOLS/floor_startup" \
  floor_stdin "$TOOLS/stdin_from $W/quit.in $TOOLS/floor_startup" \
  floor_dynamic "$TOOLS/floor_startup_dynamic" \
  quillou "$TOOLS/stdin_from $W/quit.in $Q" \
  quillou_dynamic "$TOOLS/stdin_from $W/quit.in $QDYN"

# --- 2: start-up to exit under Wine -----------------------------------------
# The Windows build is 32-bit; it is timed under 32-bit Wine where this kernel
# runs 32-bit programs. Where it cannot, the x86-64 build of the same sources
# is timed under 64-bit Wine instead, and the results say so.
stage "2: start-up, Wine"
if "$(wine_program 32)" --version >/dev/null 2>&1; then
  WINE_BITS=32 WEXE=$Q32 WCC=i686-w64-mingw32-gcc
else
  WINE_BITS=64 WEXE=$QEXE WCC=x86_64-w64-mingw32-gcc
fi
WINE=$(wine_program "$WINE_BITS")
fig b2_bits "$WINE_BITS"
wine_env "$B/bench-wineprefix$WINE_BITS"
WINE_STARTED=1
wine_start "$WINE" || true
"$WINE" "$WEXE" <"$W/quit.in" >"$W/wine-startup.out"
grep -q 'Access Mode: NONE' "$W/wine-startup.out"
mkdir -p "$TOOLS/win$WINE_BITS-inc"
"${GEN[@]}" c-array "$W/wine-startup.out" "$TOOLS/win$WINE_BITS-inc/floor_bytes.inc"
"$WCC" -O2 -s -I"$TOOLS/win$WINE_BITS-inc" "$here/floor_write.c" -o "$TOOLS/floor_startup.exe"
"$WINE" "$TOOLS/floor_startup.exe" <"$W/quit.in" >"$W/wine-floor.out"
cmp "$W/wine-startup.out" "$W/wine-floor.out"
cmp "$W/wine-startup.out" "$W/startup.out" && fig b2_same_as_native yes || fig b2_same_as_native no
# A Wine process is still being torn down for a while after it has exited;
# a run started meanwhile is often several times slower, whichever program
# it is (medians jumped between about 15 and 65 ms from run to run). The pause
# before each run times a start on a quiet wineserver, as a user's would be.
HF_OPTIONS=-N HF_PREPARE="sleep 0.1" hf_rounds b2 4 2 25 floor "$WINE $TOOLS/floor_startup.exe" \
  floor_stdin "$TOOLS/stdin_from $W/quit.in $WINE $TOOLS/floor_startup.exe" \
  quillou "$TOOLS/stdin_from $W/quit.in $WINE $WEXE"
wine_stop
WINE_STARTED=

# --- 3: 100,000 STATs into a pipe -------------------------------------------
stage "3: 100,000 STATs"
start_sim
"${GEN[@]}" stat 0 "$W/stat0.in"
"${GEN[@]}" stat 1 "$W/stat1.in"
"${GEN[@]}" stat 10000 "$W/stat10000.in"
"${GEN[@]}" stat 100000 "$W/stat100000.in"
"$Q" <"$W/stat0.in" >"$W/stat0.out"
"$Q" <"$W/stat1.in" >"$W/stat1.out"
grep -q 'Access Mode: ALL' "$W/stat0.out"
"${GEN[@]}" expand "$W/stat0.out" "$W/stat1.out" 100000 "$W/stat100000.expected"
"$Q" <"$W/stat100000.in" | cat >"$W/stat100000.out"
cmp "$W/stat100000.expected" "$W/stat100000.out"
fig b3_bytes "$(stat -c %s "$W/stat100000.expected")"
rm "$W/stat100000.out"
hf_rounds b3 4 1 5 floor "cat $W/stat100000.expected | cat > /dev/null" \
  quillou "$Q < $W/stat100000.in | cat > /dev/null"

# --- 4: instructions per STAT turn ------------------------------------------
stage "4: callgrind"
callgrind_total() {  # callgrind_total OUTFILE: the run's instruction count
  awk '/^(summary|totals):/ { print $2; exit }' "$1"
}
for n in 0 10000; do
  valgrind --tool=callgrind --callgrind-out-file="$R/callgrind.$n.out" \
    "$Q" <"$W/stat$n.in" >"$W/cg$n.out" 2>>"$R/valgrind.log"
  fig "b4_ir_$n" "$(callgrind_total "$R/callgrind.$n.out")"
done
cmp "$W/cg10000.out" <("${GEN[@]}" expand "$W/stat0.out" "$W/stat1.out" 10000 /dev/stdout)
callgrind_annotate --inclusive=no "$R/callgrind.10000.out" >"$R/callgrind.10000.annotate.txt" 2>/dev/null || true
stop_sim

# --- 5: one 1 GiB line, then QUIT -------------------------------------------
stage "5: 1 GiB line"
no_io_area
{ head -c 1073741824 /dev/zero | tr '\0' 'x'; printf '\nQUIT\n'; } >"$W/big.in"
"$Q" <"$W/big.in" >"$W/big.out"
grep -q 'QUIT' "$W/big.in" && grep -q 'denied' "$W/big.out"
test "$(wc -l <"$W/big.in")" = 2
hf_rounds b5 2 1 4 floor "wc -l < $W/big.in" quillou "$Q < $W/big.in"
/usr/bin/time -v -o "$R/b5.quillou.time" "$Q" <"$W/big.in" >/dev/null
/usr/bin/time -v -o "$R/b5.wc.time" wc -l <"$W/big.in" >/dev/null
rm "$W/big.in"

# --- 6 and 7: mixed sessions: peak RSS, heap allocations --------------------
stage "6, 7: mixed sessions"
start_sim
"${GEN[@]}" mixed 0 "$W/mixed0.in"
"${GEN[@]}" mixed 1000 "$W/mixed1000.in"
"${GEN[@]}" mixed 10000 "$W/mixed10000.in"
/usr/bin/time -v -o "$R/b6.time" "$Q" <"$W/mixed1000.in" >"$W/mixed1000.out"
fig b6_answers "$(grep -c '^:QUERY' "$W/mixed1000.out" || true)"
/usr/bin/time -v -o "$R/b6.floor.time" "$TOOLS/floor_startup" <"$W/quit.in" >/dev/null
# memcheck counts allocations only where it can replace the allocator, which
# it cannot in a static program: the same code linked dynamically.
for n in 0 10000; do
  valgrind --tool=memcheck --log-file="$R/memcheck.$n.log" \
    "$QDYN" <"$W/mixed$n.in" >"$W/memcheck$n.out"
  fig "b7_allocs_$n" "$(grep -o 'total heap usage: [0-9,]* allocs' "$R/memcheck.$n.log" | tr -dc 0-9)"
done
fig b7_answers "$(grep -c '^:QUERY' "$W/memcheck10000.out" || true)"
stop_sim

# --- 8: sizes of the stripped programs ---------------------------------------
stage "8: sizes"
i686-w64-mingw32-strip -o "$W/quillou32.exe" "$Q32"
x86_64-w64-mingw32-strip -o "$W/quillou64.exe" "$QEXE"
strip -o "$W/quillou.native" "$Q"
fig b8_win32 "$(stat -c %s "$W/quillou32.exe")"
fig b8_native "$(stat -c %s "$W/quillou.native")"
fig b8_win64 "$(stat -c %s "$W/quillou64.exe")"
{
  echo "## i686 quillou.exe (stripped)"; i686-w64-mingw32-objdump -h "$W/quillou32.exe" | grep -E '^ +[0-9]'
  echo "## DLLs"; i686-w64-mingw32-objdump -p "$W/quillou32.exe" | grep 'DLL Name'
  echo "## native quillou (stripped)"; size -A "$W/quillou.native"
  echo "## native dynamic dependencies"; readelf -d "$W/quillou.native" | grep NEEDED || true
} >"$R/b8.sections.txt"

# --- 9: answer latency ---------------------------------------------------------
stage "9: answer latency"
no_io_area
"$TOOLS/answer_latency" "$Q" 100 1 "$R/b9.latencies.txt" >"$R/b9.json"

# --- 10: CPU time while waiting 10 s for an answer -----------------------------
stage "10: CPU while waiting"
printf ':WAIT\nQUIT\n' >"$W/wait.in"
start_sim --answer-delay 10000
/usr/bin/time -v -o "$R/b10.time" "$Q" <"$W/wait.in" >"$W/wait.out"
grep -q '^:WAIT' "$W/wait.out"
# Three sessions: a few milliseconds of CPU over ten seconds move with
# whatever else wakes the machine.
for _ in 1 2 3; do
  "$TOOLS/rusage_run" "$R/b10.rusage.wait" "$Q" <"$W/wait.in" >/dev/null
done
stop_sim
start_sim
"$TOOLS/rusage_run" "$R/b10.rusage.nowait" "$Q" <"$W/wait.in" >/dev/null
stop_sim
for _ in 1 2 3; do
  "$TOOLS/rusage_run" "$R/b10.rusage.floor" "$TOOLS/floor_sleep"
done

# --- 11: one quillostat --json snapshot ---------------------------------------
# The same kind of floor as #1: a static program writing the bytes the
# snapshot writes, here quillostat's JSON line for the stand-in's record.
stage "11: quillostat --json"
start_sim
"$QSTAT" --json >"$W/stat.json"
grep -q '"struct_length":984,' "$W/stat.json"
mkdir -p "$TOOLS/stat-inc"
"${GEN[@]}" c-array "$W/stat.json" "$TOOLS/stat-inc/floor_bytes.inc"
gcc -O2 -static -I"$TOOLS/stat-inc" "$here/floor_write.c" -o "$TOOLS/floor_stat"
"$TOOLS/floor_stat" >"$W/floor_stat.json"
cmp "$W/stat.json" "$W/floor_stat.json"
"$QSTATDYN" --json >"$W/floor_stat.json"
cmp "$W/stat.json" "$W/floor_stat.json"
HF_OPTIONS=-N hf_rounds b11 8 10 100 floor "$TOOLS/floor_stat" \
  quillostat "$QSTAT --json" quillostat_dynamic "$QSTATDYN --json"
stop_sim

# --- 12: CPU time of quillostat --live, four redraws a second ---------------------
# A minute on a pseudo terminal of 80x24 (bench/live_pty.py reads what it
# draws), with the stand-in's --live moving the statistics every second, so
# rows really change; scaled to an hour by report.py.
stage "12: quillostat --live CPU"
start_sim --live
for _ in 1 2; do
  python3 "$here/live_pty.py" 60 "$TOOLS/rusage_run" "$R/b12.rusage" \
    "$QSTAT" --live 0.25
done
stop_sim

# --- Report ---------------------------------------------------------------------
fig run_seconds "$(($(date +%s) - started))"
python3 "$here/report.py" "$R" "$here/RESULTS.md"
say "done in $(($(date +%s) - started)) s: $here/RESULTS.md"
