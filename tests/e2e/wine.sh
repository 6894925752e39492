#!/usr/bin/env bash
# Starts or stops the wineserver that a Windows build's end-to-end cases share.
# Usage: wine.sh start|stop TARGET BUILD_DIR
#
# One persistent wineserver per run, in the run's own WINEPREFIX, and Wine
# started once before the cases (scripts/wine_env.sh): its helper processes
# then never hold a case's pipes open or cost a case their start-up.
set -euo pipefail
action=$1 target=$2 build=$(cd "$3" && pwd)
# shellcheck source=scripts/wine_env.sh
source "$(dirname "$0")/../../scripts/wine_env.sh"
e2e_wine_env "$build"
wine=$(wine_program "$target") || { echo "wine.sh: unknown target $target" >&2; exit 2; }
case "$action" in
  start)
    wine_stop  # a server left by an aborted run
    wine_start "$wine"
    ;;
  stop)
    wine_stop
    ;;
esac
