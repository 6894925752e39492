#!/usr/bin/env bash
# Checks that each given Windows program is a 32-bit (PE32, i386) console
# executable that loads on Windows XP SP3 and later: it needs no DLL beyond
# those every Windows has, its header asks for no newer Windows, and it
# imports only functions that scripts/windows-imports.txt allows it (its own
# section and [runtime]), none of them newer than XP SP3, and from msvcrt.dll
# only names that XP's has (scripts/msvcrt-xp.txt). Also that its header
# marks it NX compatible, relocatable (ASLR) and terminal-server aware, and
# that it carries the application manifest of res/application.manifest.in:
# asInvoker, the supported systems Vista to 11, in a form XP's loader reads.
#   scripts/check-windows-exe.sh PROGRAM.exe...
# Prints each program's imports with their minimum Windows version.
set -euo pipefail
# The output of sort, file, objdump and man is compared with fixed text:
# the C locale's, whatever the caller's (a German one sorts "README.txt"
# before "quillou.exe").
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
list=$here/windows-imports.txt
msvcrt_list=$here/msvcrt-xp.txt
objdump=i686-w64-mingw32-objdump
windres=i686-w64-mingw32-windres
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
    # Declares the security descriptor's string form (Windows 2000 and XP).
    echo '#include <sddl.h>'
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

# "NAME FIRST-WINDOWS" per msvcrt.dll export of Windows XP.
msvcrt_names=$(awk '!/^[[:space:]]*(#|$)/ { print $1, $2 }' "$msvcrt_list")

# The list's msvcrt.dll minimums, checked against what XP's msvcrt.dll has and
# the first Windows whose msvcrt.dll had it.
check_msvcrt_entries() {
  local dll function minimum first
  while read -r _ dll function minimum _; do
    [ "$dll" = MSVCRT.DLL ] || continue
    old_enough "$minimum" || continue
    first=$(awk -v f="$function" '$1 == f { print $2; exit }' <<<"$msvcrt_names")
    if [ -z "$first" ]; then
      fail "$list: msvcrt.dll $function is labelled $minimum, but XP's" \
           "msvcrt.dll does not export it ($msvcrt_list)"
    elif [ "$first" != "$minimum" ]; then
      fail "$list: msvcrt.dll $function is labelled $minimum, but first" \
           "came with $first ($msvcrt_list)"
    fi
  done <<<"$entries"
}
check_msvcrt_entries

# DllCharacteristics bits the loader acts on.
readonly DYNAMIC_BASE=0x0040 NX_COMPAT=0x0100 TERMINAL_SERVER_AWARE=0x8000

# The supportedOS ids of Microsoft's "Application manifests" page.
readonly SUPPORTED_OS="\
{e2011457-1546-43c5-a5fe-008deee3d3f0} Vista
{35138b9a-5d96-4fbd-8e2d-a2440225f93a} 7
{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38} 8
{1f676c76-80e1-4239-95bb-83d0f6d0da78} 8.1
{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a} 10/11"

# check_manifest EXE: the program's resources hold exactly one manifest,
# RT_MANIFEST (24) number 1, which Windows reads when it creates the process.
# It must be UTF-8 XML whose root is an asm.v1 assembly, ask for asInvoker
# inside a trustInfo of the asm.v2 or asm.v3 namespace (XP refuses a
# trustInfo in asm.v1, its own), list exactly the supportedOS ids above, and
# declare at most one namespace per element. Prints what it found.
check_manifest() {
  local exe=$1 resources report
  resources=$(mktemp --suffix=.res)
  if ! "$windres" --input-format=coff -i "$exe" -O res \
         -o "$resources" 2>/dev/null; then
    rm -f "$resources"
    fail "$exe: no manifest: windres finds no resources in it"
    return
  fi
  if ! report=$(python3 - "$resources" "$SUPPORTED_OS" <<'PYTHON' 2>&1
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

data = open(sys.argv[1], "rb").read()
expected = dict(line.split() for line in sys.argv[2].splitlines())

def name_or_id(offset):
    if struct.unpack_from("<H", data, offset)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, offset + 2)[0], offset + 4
    end = offset
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[offset:end].decode("utf-16-le"), end + 2

manifests = []
offset = 0
while offset + 8 <= len(data):
    size, header_size = struct.unpack_from("<II", data, offset)
    kind, after = name_or_id(offset + 8)
    name, _ = name_or_id(after)
    if kind == 24:
        manifests.append((name, data[offset + header_size:offset + header_size + size]))
    offset = (offset + header_size + size + 3) & ~3

errors = []
if len(manifests) != 1 or manifests[0][0] != 1:
    sys.exit("no single RT_MANIFEST resource number 1: found %s"
             % ([name for name, _ in manifests] or "none"))
text = manifests[0][1]
try:
    decoded = text.decode("utf-8")
    root = ElementTree.fromstring(text)
except (UnicodeDecodeError, ElementTree.ParseError) as error:
    sys.exit("the manifest is not UTF-8 XML: %s" % error)
if not re.match(r'<\?xml[^>]*encoding="UTF-8"', decoded):
    errors.append("its XML declaration does not say UTF-8")
ASM = "{urn:schemas-microsoft-com:asm.v%d}"
if root.tag != ASM % 1 + "assembly" or root.get("manifestVersion") != "1.0":
    errors.append("its root is not an asm.v1 assembly of manifestVersion 1.0")
for tag in re.findall(r"<[^!?/][^>]*>", decoded):
    if len(re.findall(r"\sxmlns(:[\w.-]+)?=", tag)) > 1:
        errors.append("an element declares more than one namespace: " + tag)
levels = []
for version in (2, 3):
    for trust in root.iter(ASM % version + "trustInfo"):
        levels += [element.get("level") for element in trust.iter()
                   if element.tag.endswith("}requestedExecutionLevel")]
if levels != ["asInvoker"]:
    errors.append("its requestedExecutionLevel (in an asm.v2 or asm.v3 "
                  "trustInfo) is %s, not asInvoker once" % (levels or "missing"))
if list(root.iter(ASM % 1 + "trustInfo")):
    errors.append("it has a trustInfo in the asm.v1 namespace, which XP refuses")
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
ids = [element.get("Id") for element in root.iter(COMPATIBILITY + "supportedOS")]
if sorted(ids) != sorted(expected):
    errors.append("its supportedOS ids are %s, not those of %s"
                  % (ids, ", ".join(expected.values())))
if errors:
    sys.exit("; ".join(errors))
print("manifest asInvoker, supportedOS " + " ".join(expected[i] for i in ids))
PYTHON
  ); then
    fail "$exe: $report"
    report=
  fi
  rm -f "$resources"
  manifest_report=$report
}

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
  characteristics=$(awk '$1 == "DllCharacteristics" { print "0x" $2 }' <<<"$header")
  flags=
  for flag in DYNAMIC_BASE NX_COMPAT TERMINAL_SERVER_AWARE; do
    if (( ${characteristics:-0} & ${!flag} )); then
      flags+=" $flag"
    else
      fail "$exe: its header lacks $flag (DllCharacteristics ${characteristics:-missing})"
    fi
  done
  # Not relocatable, the image loads where it was linked: no ASLR, whatever
  # DYNAMIC_BASE says.
  relocations=$(awk '$1 == "Entry" && $2 == 5 { print "0x" $4 }' <<<"$header")
  if grep -q "relocations stripped" <<<"$header" ||
     (( ${relocations:-0} == 0 )); then
    fail "$exe: it has no base relocations, so DYNAMIC_BASE cannot move it"
  fi
  check_manifest "$exe"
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
    elif [ "$dll" = MSVCRT.DLL ] &&
         ! awk -v f="$function" '$1 == f { found = 1 } END { exit !found }' \
             <<<"$msvcrt_names"; then
      fail "$exe: imports msvcrt.dll!$function, which XP's msvcrt.dll does" \
           "not export ($msvcrt_list)"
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
         "[$program] or [runtime], none newer than XP SP3;$flags;" \
         "$manifest_report"
  else
    echo "$exe: FAILED (above)" >&2
  fi
  [ "$failed_before" = 0 ] || failed=1
done
exit "$failed"
