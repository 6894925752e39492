# shellcheck shell=sh
# The Wine environment of every script that starts the Windows programs;
# sourced, not run (also by cmake/wine-run.sh, hence plain sh). Under Wine the
# IO area lives in a wineserver, so a run must never share one with anything
# else that may hold a manager: each run has a prefix of its own and one
# persistent wineserver in it, started before its programs and stopped after.
#
#   wine_env PREFIX
#       Exports the settings of every Wine start: the prefix, no debug
#       output, no Mono or Gecko install prompts; and, for the end-to-end
#       suite, wine_program's answers as QUILLOU_WINE_win32 and
#       QUILLOU_WINE_win64. Nothing starts yet.
#   e2e_wine_env DIR
#       wine_env for the end-to-end suite's Wine under DIR (a build or a
#       lane): the prefix DIR/e2e-wineprefix, the one the suite's conftest.py
#       accepts as a run's own.
#   e2e_wine_lanes BUILD
#       Prints the end-to-end suite's Wine lanes under the build directory
#       BUILD, one a line: BUILD/e2e-wine/lane0, lane1, ..., as many as
#       QUILLOU_WINE_LANES says (by default one more than the machine's
#       cores: a Windows case spends most of its time waiting). A lane is a
#       directory for e2e_wine_env: a prefix with a wineserver of its own
#       (tests/e2e/wine.sh starts them all), used by one case at a time
#       (tests/e2e/run_suite.sh), so Windows cases run side by side and yet
#       never share the namespace their sections live in.
#   wine_program 32|64|win32|win64
#       Prints the Wine that runs programs of that bitness.
#   wine_start WINE
#       Creates the prefix if need be and starts its persistent wineserver
#       (one already running for it is used as it is), its complaints going
#       to $WINEPREFIX/wineserver.log, then starts WINE once,
#       with its output going nowhere: Wine's helper processes (services,
#       explorer) start now, so they never hold a later program's pipes open
#       nor cost it their start-up. Returns that start's exit code.
#   wine_stop
#       Ends the prefix's wineserver and everything Wine runs in it, and
#       waits until it is gone. Quiet, and true when none runs.

# The Wine of each bitness, as Debian installs it.
QUILLOU_WINE_win32=/usr/lib/wine/wine
QUILLOU_WINE_win64=/usr/lib/wine/wine64

wine_env() {
  WINEPREFIX=${1:?wine_env: no prefix given}
  WINEDEBUG=-all
  WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES QUILLOU_WINE_win32 QUILLOU_WINE_win64
}

e2e_wine_env() {
  wine_env "${1:?e2e_wine_env: no directory given}/e2e-wineprefix"
}

e2e_wine_lanes() {
  _lanes=${QUILLOU_WINE_LANES:-$(($(nproc 2>/dev/null || echo 1) + 1))}
  _lane=0
  while [ "$_lane" -lt "$_lanes" ]; do
    echo "${1:?e2e_wine_lanes: no build directory given}/e2e-wine/lane$_lane"
    _lane=$((_lane + 1))
  done
}

wine_program() {
  case "$1" in
    32 | win32) echo "$QUILLOU_WINE_win32" ;;
    64 | win64) echo "$QUILLOU_WINE_win64" ;;
    *) echo "wine_program: no Wine for '$1'" >&2; return 2 ;;
  esac
}

wine_start() {
  mkdir -p "$WINEPREFIX" || return 1
  # The server's own messages are kept: a "Protocol error" there is the only
  # trace of a program Wine ended before it could print anything.
  wineserver -p >/dev/null 2>>"$WINEPREFIX/wineserver.log" </dev/null || true
  "$1" cmd /c exit >/dev/null 2>&1 </dev/null
}

wine_stop() {
  wineserver -k >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 </dev/null || true
}
