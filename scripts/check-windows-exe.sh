#!/usr/bin/env bash
# Checks that each given Windows program is a 32-bit (PE32, i386) console
# executable that needs no DLL beyond those every Windows has.
set -euo pipefail
system_dlls='^(KERNEL32|USER32|ADVAPI32|msvcrt)\.dll$'
for exe in "$@"; do
  description=$(file -b "$exe")
  case "$description" in
    "PE32 executable (console) Intel 80386"*) ;;
    *) echo "$exe: not a 32-bit console executable: $description" >&2; exit 1 ;;
  esac
  dlls=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
  while read -r dll; do
    if ! [[ "$dll" =~ $system_dlls ]]; then
      echo "$exe: needs $dll, which Windows does not ship" >&2
      exit 1
    fi
  done <<<"$dlls"
  echo "$exe: $description; DLLs: $(echo $dlls)"
done
