#!/usr/bin/env bash
# Starts or stops the wineserver that a Windows build's end-to-end cases share.
# Usage: wine.sh start|stop TARGET BUILD_DIR
#
# One persistent wineserver per run, in the run's own WINEPREFIX, and Wine
# started once before the cases: its helper processes (services, explorer)
# then start here, with their output going nowhere, and never hold a case's
# pipes open or cost a case their start-up.
set -euo pipefail
action=$1 target=$2 build=$(cd "$3" && pwd)
export WINEPREFIX="$build/e2e-wineprefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "$target" in
  win32) wine=/usr/lib/wine/wine ;;
  win64) wine=/usr/lib/wine/wine64 ;;
  *) echo "wine.sh: unknown target $target" >&2; exit 2 ;;
esac
case "$action" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -k >/dev/null 2>&1 || true  # a server left by an aborted run
    wineserver -p >/dev/null 2>&1 </dev/null
    "$wine" cmd /c exit >/dev/null 2>&1 </dev/null
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 </dev/null || true
    ;;
esac
