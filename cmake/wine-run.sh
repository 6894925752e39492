#!/bin/sh
# Runs a Windows program under Wine; CMake's emulator for the Windows builds.
# Usage: wine-run.sh 32|64 program.exe [args...]
# Each bitness gets its own prefix below build/ unless WINEPREFIX is set.
# Quiet Wine, and no Mono/Gecko install prompts.
bits=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$here/../build/wineprefix$bits}"
if [ "$bits" = 64 ]; then
  exec /usr/lib/wine/wine64 "$@"
fi
exec /usr/lib/wine/wine "$@"
