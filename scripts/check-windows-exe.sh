#!/usr/bin/env bash
# Checks that each given Windows program is a 32-bit (PE32, i386) console
# executable that loads on Windows XP SP3 and later: it needs no DLL beyond
# those every Windows has, its header asks for no newer Windows, and it
# imports only functions that scripts/windows-imports.txt allows it (its own
# section and [runtime]), none of them newer than XP SP3.
#   scripts/check-windows-exe.sh PROGRAM.exe...
# Prints each program's imports with their minimum Windows version.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=$here/windows-imports.txt
objdump=i686-w64-mingw32-objdump
system_dlls='^(KERNEL32|USER32|ADVAPI32|msvcrt)\.dll$'
failed=0
fail() {
  echo "check-windows-exe: $*" >&2
  failed=1
}

# Minimum versions that XP SP3 has, and the order of them all.
old_enough() {
  case "$1" in
    NT4 | 2000 | XP | XPSP1 | XPSP2 | XPSP3) return 0 ;;
    Vista | 7 | 8 | 8.1 | 10 | 11) return 1 ;;
    *) echo "check-windows-exe: $list: unknown minimum '$1'" >&2; exit 2 ;;
  esac
}

# "SECTION DLL FUNCTION MINIMUM HOW" per entry, DLL in upper case.
entries=$(awk '
  /^[[:space:]]*(#|$)/ { next }
  /^\[/ { section = substr($1, 2, length($1) - 2); next }
  { print section, toupper($1), $2, $3, ($4 == "" ? "import" : $4) }
' "$list")

# The list's minimums, checked against the headers: mingw-w64 declares a
# function only for the _WIN32_WINNT it first appeared in.
check_list_against_headers() {
  local source errors
  source=$(mktemp --suffix=.c)
  {
    echo '#include <windows.h>'
    echo 'void* const referenced[] = {'
    awk '$2 ~ /^(KERNEL32|ADVAPI32|USER32)\.DLL$/ { print "  (void*)&" $3 "," }' \
      <<<"$entries" | sort -u
    echo '};'
  } >"$source"
  if ! errors=$(i686-w64-mingw32-gcc -std=c11 -D_WIN32_WINNT=0x0501 \
                  -DWINVER=0x0501 -fsyntax-only "$source" 2>&1); then
    fail "the Windows XP headers lack functions the list allows:"
    grep undeclared <<<"$errors" >&2 || echo "$errors" >&2
  fi
  rm -f "$source"
}
check_list_against_headers

for exe in "$@"; do
  failed_before=$failed
  failed=0
  program=$(basename "$exe")
  description=$(file -b "$exe")
  case "$description" in
    "PE32 executable (console) Intel 80386"*) ;;
    *) fail "$exe: not a 32-bit console executable: $description"; continue ;;
  esac
  header=$("$objdump" -p "$exe")
  dlls=$(sed -n 's/^\s*DLL Name: //p' <<<"$header")
  while read -r dll; do
    [[ "$dll" =~ $system_dlls ]] || fail "$exe: needs $dll, which Windows does not ship"
  done <<<"$dlls"
  # XP is 5.1; a header asking for more is refused as "not a valid Win32
  # application".
  for field in OSystem Subsystem; do
    major=$(awk -v f="Major${field}Version" '$1 == f { print $2 }' <<<"$header")
    minor=$(awk -v f="Minor${field}Version" '$1 == f { print $2 }' <<<"$header")
    if [ $((major * 100 + minor)) -gt 501 ]; then
      fail "$exe: its header asks for Windows $major.$minor ($field version)"
    fi
  done
  if ! grep -q "^\[$program\]" "$list"; then
    fail "$exe: $list has no section [$program]"
    continue
  fi
  allowed=$(awk -v p="$program" '$1 == "runtime" || $1 == p' <<<"$entries")
  # "DLL FUNCTION" per import, DLL in upper case; by ordinal: "DLL #N".
  imports=$(awk '
    /^\tDLL Name: / { dll = toupper($3); next }
    /^\tvma:/ { next }
    dll != "" && /^\t[0-9a-f]+\t/ {
      if (NF == 2 || $NF == "<none>") print dll, "#" $2; else print dll, $NF
      next
    }
    /^$/ { }
    /^[^\t]/ { dll = "" }
  ' <<<"$header" | sort -u)
  count=0
  while read -r dll function; do
    [ -n "$dll" ] || continue
    count=$((count + 1))
    minimum=$(awk -v d="$dll" -v f="$function" '$2 == d && $3 == f && $5 == "import" { print $4; exit }' <<<"$allowed")
    if [ -z "$minimum" ]; then
      fail "$exe: imports $dll!$function, which $list does not allow it"
    elif ! old_enough "$minimum"; then
      fail "$exe: imports $dll!$function, which needs Windows $minimum"
    else
      printf '  %-14s %-32s %s\n' "$dll" "$function" "$minimum"
    fi
  done <<<"$imports"
  # Functions looked up at run time are not in the import table.
  while read -r _ dll function minimum _; do
    [ -n "$dll" ] || continue
    if ! old_enough "$minimum"; then
      fail "$exe: may load $dll!$function, which needs Windows $minimum"
    elif ! grep -qaF "$function" "$exe"; then
      fail "$exe: $list says it loads $dll!$function, which it does not name"
    else
      printf '  %-14s %-32s %s (loaded at run time)\n' "$dll" "$function" "$minimum"
    fi
  done < <(awk -v p="$program" '$1 == p && $5 == "loaded"' <<<"$entries")
  if [ "$failed" = 0 ]; then
    echo "$exe: $description; DLLs: $(echo $dlls); $count imports, all in" \
         "[$program] or [runtime], none newer than XP SP3"
  else
    echo "$exe: FAILED (above)" >&2
  fi
  [ "$failed_before" = 0 ] || failed=1
done
exit "$failed"
