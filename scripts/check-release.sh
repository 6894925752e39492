#!/usr/bin/env bash
# Checks the Windows release ZIP as a user would receive it.
#
# Usage: check-release.sh ZIP [X86_64_BUILD_DIR]
#   ZIP               quillou-VERSION-win32.zip (cpack -G ZIP of the win32
#                     build)
#   X86_64_BUILD_DIR  a build of the same sources for x86-64 Windows
#                     (build/win64), whose programs are started under 64-bit
#                     Wine where the 32-bit ones cannot be
#
# It checks that SHA256SUMS beside the ZIP gives the ZIP's SHA-256 (also by
# `sha256sum -c SHA256SUMS`, as README.md and README.txt show it), then
# unpacks the ZIP and checks: exactly quillou.exe, quillosim.exe,
# quillostat.exe, quillo-collector.cmd, README.txt and LICENSE.txt; the two
# texts and the batch file have CR LF line ends only (cmd.exe misreads a
# batch file without them); LICENSE.txt is the project's LICENSE (MIT),
# README.txt names it, README.txt and quillo-collector.cmd name VERSION; all
# programs are 32-bit (PE32, i386) console programs whose version resource
# says VERSION and carries the licence's copyright line; and that the
# programs start and print what they should.
set -euo pipefail
# The output of sort, file, objdump and man is compared with fixed text:
# the C locale's, whatever the caller's (a German one sorts "README.txt"
# before "quillou.exe").
export LC_ALL=C

zip=$(realpath "$1")
x64_dir=${2:+$(realpath -m "$2")}
name=$(basename "$zip")
version=${name#quillou-}
version=${version%-win32.zip}
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || {
  echo "check-release: '$name' is not named quillou-A.B.C.D-win32.zip" >&2
  exit 1
}

# SHA256SUMS beside the ZIP (cmake/release-sums.cmake, run by CPack): in
# sha256sum's format, one line for the ZIP, whose hash it is.
sums=$(dirname "$zip")/SHA256SUMS
sums_failed() {
  echo "check-release: FAIL: $sums: $*" >&2
  exit 1
}
[ -f "$sums" ] || sums_failed "missing: nothing to check a download of $name against"
malformed=$(grep -vE '^[0-9a-f]{64}  [^ /[:cntrl:]]+$' "$sums" | head -n 1 | cat -A || true)
[ -z "$malformed" ] ||
  sums_failed "a line is not '<64 hex digits>  <file name>': $malformed"
listed=$(awk -v n="$name" '$2 == n { print $1 }' "$sums")
[ "$(wc -w <<<"$listed")" -eq 1 ] || sums_failed "not one line for $name"
actual=$(sha256sum "$zip" | cut -d ' ' -f 1)
[ "$listed" = "$actual" ] || sums_failed "says $listed for $name, which is $actual"
echo "check-release: SHA256SUMS beside $name holds its SHA-256"
# The check that README.md and README.txt give where Windows has no SHA-256
# tool (XP), run as they write it, in the folder of the ZIP.
sums_check="sha256sum -c SHA256SUMS"
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for document in README.md doc/README-windows.txt; do
  grep -qF "$sums_check" "$source_dir/$document" ||
    sums_failed "$document no longer shows '$sums_check': change this check too"
done
checked=$(cd "$(dirname "$zip")" && bash -c "$sums_check") ||
  sums_failed "'$sums_check' fails: $checked"
[ "$checked" = "$name: OK" ] || sums_failed "'$sums_check' says '$checked'"
echo "check-release: '$sums_check' beside $name says OK"

# shellcheck source=scripts/wine_env.sh
source "$(dirname "$0")/wine_env.sh"
work=$(mktemp -d)
own_prefix=
finish() {
  if [ -n "$own_prefix" ]; then wine_stop; fi
  rm -rf "$work"
}
trap finish EXIT
failed() {
  echo "check-release: FAIL: $*" >&2
  exit 1
}

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
files=$(cd "$work/unpacked" && find . -mindepth 1 | sort | tr '\n' ' ')
expected="./LICENSE.txt ./README.txt ./quillo-collector.cmd ./quillosim.exe"
expected+=" ./quillostat.exe ./quillou.exe "
[ "$files" = "$expected" ] ||
  failed "the ZIP holds '$files', not LICENSE.txt, README.txt," \
         "quillo-collector.cmd, quillosim.exe, quillostat.exe, quillou.exe"
echo "check-release: $name holds LICENSE.txt, README.txt, quillo-collector.cmd," \
     "quillosim.exe, quillostat.exe, quillou.exe"

# Every line ends with CR LF: as many CRs as LFs, each CR right before an LF,
# and the last byte an LF.
for text in README.txt LICENSE.txt quillo-collector.cmd; do
  file=$work/unpacked/$text
  lfs=$(tr -cd '\n' <"$file" | wc -c)
  crs=$(tr -cd '\r' <"$file" | wc -c)
  crlfs=$(grep -c $'\r$' "$file" || true)
  [ "$lfs" -gt 0 ] && [ "$crs" -eq "$lfs" ] && [ "$crlfs" -eq "$lfs" ] &&
    [ "$(tail -c 1 "$file" | od -An -tx1 | tr -d ' ')" = 0a ] ||
    failed "$text: $lfs LFs, $crs CRs, $crlfs CR LF pairs: not CR LF only"
  echo "check-release: $text: $lfs lines, all ending with CR LF"
done
readme=$work/unpacked/README.txt
grep -q "QuilloU $version" "$readme" || failed "README.txt does not name $version"
grep -q "MIT License" "$readme" || failed "README.txt does not name the licence"
grep -q "^rem quillo-collector.cmd, QuilloU $version:" "$work/unpacked/quillo-collector.cmd" ||
  failed "quillo-collector.cmd does not name $version"
licence_file=$(cd "$(dirname "$0")/.." && pwd)/LICENSE
tr -d '\r' <"$work/unpacked/LICENSE.txt" | cmp -s - "$licence_file" ||
  failed "LICENSE.txt is not the project's LICENSE"
copyright=$(grep -m 1 '^Copyright ' "$licence_file")
echo "check-release: LICENSE.txt is the project's LICENSE; README.txt names it"

# The version resource, decoded by windres from the .rsrc section.
check_version() {
  local exe=$1 program
  program=$(basename "$exe" .exe)
  local numbers=${version//./, }
  local resource windres=i686-w64-mingw32-windres
  case "$(file -b "$exe")" in
    PE32+*) windres=x86_64-w64-mingw32-windres ;;
  esac
  resource=$("$windres" --input-format=coff -i "$exe" -O rc) ||
    failed "$exe: windres cannot read its resources"
  for line in " FILEVERSION $numbers" " PRODUCTVERSION $numbers" \
              "VALUE \"FileVersion\", \"$version\"" \
              "VALUE \"ProductVersion\", \"$version\"" \
              "VALUE \"ProductName\", \"QuilloU\"" \
              "VALUE \"OriginalFilename\", \"$program.exe\"" \
              "VALUE \"LegalCopyright\", \"$copyright; MIT License" \
              "VALUE \"FileDescription\", \""; do
    grep -qF -- "$line" <<<"$resource" ||
      failed "$exe: the version resource lacks '$line'"
  done
}

for program in quillou quillosim quillostat; do
  exe=$work/unpacked/$program.exe
  description=$(file -b "$exe")
  case "$description" in
    "PE32 executable (console) Intel 80386"*) ;;
    *) failed "$program.exe is not a 32-bit console program: $description" ;;
  esac
  check_version "$exe"
  echo "check-release: $program.exe: PE32 i386 console; version resource" \
       "FileVersion $version, ProductName QuilloU, LegalCopyright"
done

# Starting them: under Wine, in a prefix and wineserver of our own, never the
# caller's: quillou.exe attaches to any IO area its wineserver holds, and one
# shared with anything else may hold a manager.
own_prefix=$work/wineprefix
wine_env "$own_prefix"
# Wine's helper processes start here, never holding the pipes below open.
wine_start "$(wine_program 64)" || true

# run_checked WINE DIR WHAT: quillou with "quit" (banner, exit 0) and
# quillosim --help.
run_checked() {
  local wine=$1 dir=$2 what=$3 output status=0
  output=$(printf 'quit\r\n' | "$wine" "$dir/quillou.exe" 2>&1) || status=$?
  [ "$status" -eq 0 ] || failed "$what quillou.exe exited with $status"
  grep -qF "QuilloU ${version}c" <<<"$output" ||
    failed "$what quillou.exe printed no banner: $output"
  grep -q "^Access Mode: " <<<"${output//$'\r'/}" ||
    failed "$what quillou.exe printed no access mode: $output"
  output=$("$wine" "$dir/quillosim.exe" --help 2>&1 </dev/null) ||
    failed "$what quillosim.exe --help failed: $output"
  grep -q "^Usage: quillosim" <<<"$output" ||
    failed "$what quillosim.exe --help printed no usage: $output"
  output=$("$wine" "$dir/quillostat.exe" --version 2>&1 </dev/null) ||
    failed "$what quillostat.exe --version failed: $output"
  [ "$output" = "quillostat $version" ] ||
    failed "$what quillostat.exe --version printed '$output'"
  echo "check-release: $what quillou.exe started: banner, exit code 0;" \
       "quillosim.exe --help printed its usage"
}

if [ -z "$x64_dir" ]; then
  /usr/lib/wine/wine --version >/dev/null 2>&1 ||
    failed "32-bit Wine cannot run here (a kernel without 32-bit support?);" \
           "give an x86-64 build to start instead (second argument)"
  run_checked /usr/lib/wine/wine "$work/unpacked" "the ZIP's 32-bit"
else
  echo "check-release: the ZIP's own .exe files are not started here (on a" \
       "kernel without 32-bit support, test.sh's smoke set starts them under" \
       "emulation)"
  for program in quillou quillosim quillostat; do
    check_version "$x64_dir/$program.exe"
  done
  run_checked /usr/lib/wine/wine64 "$x64_dir" \
    "instead, the x86-64 build of the same sources (64-bit Wine):"
fi
echo "check-release: PASS $name"
