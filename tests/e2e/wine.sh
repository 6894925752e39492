#!/usr/bin/env bash
# Starts or stops the wineservers that a Windows build's end-to-end cases use.
# Usage: wine.sh start|stop TARGET BUILD_DIR
#
# One persistent wineserver per lane (scripts/wine_env.sh, e2e_wine_lanes),
# each in the lane's own WINEPREFIX, and Wine started once in each before the
# cases: its helper processes then never hold a case's pipes open or cost a
# case their start-up. The lanes start side by side.
set -euo pipefail
action=$1 target=$2 build=$(cd "$3" && pwd)
# shellcheck source=scripts/wine_env.sh
source "$(dirname "$0")/../../scripts/wine_env.sh"
wine=$(wine_program "$target") || { echo "wine.sh: unknown target $target" >&2; exit 2; }
case "$action" in
  start)
    pids=()
    while read -r lane; do
      (
        e2e_wine_env "$lane"
        wine_stop  # a server left by an aborted run
        wine_start "$wine"
      ) &
      pids+=($!)
    done < <(e2e_wine_lanes "$build")
    status=0
    for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
    exit "$status"
    ;;
  stop)
    # Every lane there is, also those of a run with more lanes than this one.
    for lane in "$build"/e2e-wine/lane*; do
      if [ -d "$lane" ]; then (e2e_wine_env "$lane" && wine_stop); fi
    done
    ;;
esac
