#!/bin/sh
# Runs a Windows program under Wine; CMake's emulator for the Windows builds.
# Usage: wine-run.sh 32|64 program.exe [args...]
# Each bitness gets its own prefix below build/ unless WINEPREFIX is set; the
# rest of the environment is scripts/wine_env.sh's.
bits=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/wine_env.sh
. "$here/../scripts/wine_env.sh"
wine_env "${WINEPREFIX:-$here/../build/wineprefix$bits}"
wine=$(wine_program "$bits") || exit 2
exec "$wine" "$@"
