#!/usr/bin/env bash
# Checks the Linux install: `cmake --install BUILD_DIR --prefix P` into a
# temporary prefix must give P/bin/quillou, P/bin/quillosim, P/bin/quillostat
# and their man pages, and the installed programs must run.
#
# Usage: check-install.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
build=$(realpath "${1:-build/native}")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failed() {
  echo "check-install: FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/quillou bin/quillosim bin/quillostat; do
  [ -f "$prefix/$file" ] && [ -x "$prefix/$file" ] ||
    failed "no executable $file"
done
for page in quillou.1 quillosim.1 quillostat.1; do
  [ -f "$prefix/share/man/man1/$page" ] || failed "no share/man/man1/$page"
done
echo "check-install: bin/quillou bin/quillosim bin/quillostat and their" \
     "man pages in share/man/man1 installed"

status=0
output=$(printf 'quit\n' | "$prefix/bin/quillou") || status=$?
[ "$status" -eq 0 ] || failed "the installed quillou exited with $status"
first_line=$(head -n 1 <<<"$output")
[[ "$first_line" == "QuilloU 1.4.3.1c "*$'\r' ]] ||
  failed "the installed quillou printed no banner: '$first_line'"
grep -q '^> ' <<<"$output" || failed "the installed quillou gave no prompt"
echo "check-install: the installed quillou ran: banner, prompt, exit code 0"

"$prefix/bin/quillosim" --help | grep -q -- '--live' ||
  failed "the installed quillosim --help does not list --live"
[ "$("$prefix/bin/quillostat" --version)" = "quillostat 1.4.3.1" ] ||
  failed "the installed quillostat --version does not say 1.4.3.1"

for page in quillou.1 quillosim.1 quillostat.1; do
  warnings=$(man --warnings -l "$prefix/share/man/man1/$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || failed "man --warnings on $page: $warnings"
  man -l "$prefix/share/man/man1/$page" 2>/dev/null | grep -q . ||
    failed "man shows nothing for $page"
done
echo "check-install: the three man pages render without warnings"
echo "check-install: PASS"
