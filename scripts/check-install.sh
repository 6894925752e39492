#!/usr/bin/env bash
# Checks the Linux install as README.md's "Installing" shows it. Its commands
# (the section's first indented block) run exactly as written, one line at a
# time from the top of the source tree, but with the one word `/usr/local`
# replaced by a temporary prefix P; then P must hold bin/quillou,
# bin/quillosim, bin/quillostat, their man pages (which `man -l` shows) and
# the licence, and the installed programs must run. Each install component
# (quillou, quillosim, quillostat) of the build those commands made must
# install its own files and no others.
#
# Usage: check-install.sh
# The build is the one the README's commands name (build/run, run.sh's own
# build): run.sh's lock keeps a ./run.sh from building there at the same time.
# The installed quillou starts in a /dev/shm of its own, where it can meet no
# manager (scripts/private_shm.sh).
set -euo pipefail
# The output of sort, file, objdump and man is compared with fixed text:
# the C locale's, whatever the caller's (a German one sorts "README.txt"
# before "quillou.exe").
export LC_ALL=C
# shellcheck source=scripts/private_shm.sh
source "$(dirname "$0")/private_shm.sh"
private_shm_enter bash "$(realpath "$0")" "$@" ||
  { echo "check-install: FAIL: no private /dev/shm to run in" >&2; exit 1; }
[ $# -eq 0 ] || { echo "usage: check-install.sh" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed() {
  echo "check-install: FAIL: $*" >&2
  exit 1
}

# ---- README.md's commands, as written ----------------------------------------
# The first indented block after the heading "## Installing".
commands=$(awk '
  /^## / { if (found) exit; in_section = ($0 == "## Installing"); next }
  in_section && /^    / { print substr($0, 5); found = 1; next }
  found { exit }
' "$root/README.md")
[ -n "$commands" ] || failed "README.md: no commands under \"## Installing\""
# The one word changed: the prefix. It must be there exactly once, so that a
# changed command in the README changes what runs here, never this check.
[ "$(grep -o '/usr/local' <<<"$commands" | wc -l)" -eq 1 ] ||
  failed "README.md's install commands name /usr/local not exactly once:" \
         "$commands"
prefix=$work/prefix
commands=${commands//"/usr/local"/"$(printf %q "$prefix")"}
# The build they make: the directory `cmake --install` names.
build=$(sed -n 's/^cmake --install \([^ ]*\) .*/\1/p' <<<"$commands")
[ "$(wc -l <<<"$build")" -eq 1 ] && [ -n "$build" ] ||
  failed "README.md's install commands have not one 'cmake --install DIR'"
build=$root/$build

mkdir -p "$build"
exec {lock}>"$build/.run.lock"
if command -v flock >/dev/null 2>&1 && ! flock -n "$lock"; then
  echo "check-install: waiting for a ./run.sh building in $build"
  flock "$lock"
fi
log=$work/commands.log
while IFS= read -r line; do
  echo "check-install: README.md: $line"
  (cd "$root" && bash -c "$line") >>"$log" 2>&1 ||
    { tail -n 30 "$log" >&2; failed "README.md's command failed: $line"; }
done <<<"$commands"
exec {lock}>&-
# The version project() gave this build.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || failed "no version in $build/CMakeCache.txt"

# What each component installs, and so the whole install.
quillou_files="bin/quillou share/doc/quillou/LICENSE share/man/man1/quillou.1"
quillosim_files="bin/quillosim share/doc/quillosim/LICENSE share/man/man1/quillosim.1"
quillostat_files="bin/quillostat share/doc/quillostat/LICENSE share/man/man1/quillostat.1
  lib/quillostat/quillo-textfile lib/systemd/system/quillo-textfile.service
  lib/systemd/system/quillo-textfile.timer share/quillostat/quillo.rules.yml"
files_in() { (cd "$1" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' '); }
sorted() { tr ' ' '\n' <<<"$*" | grep . | sort | tr '\n' ' '; }

for component in quillou quillosim quillostat; do
  cmake --install "$build" --prefix "$work/$component" \
    --component "$component" >/dev/null
  want_var=${component}_files
  [ "$(files_in "$work/$component")" = "$(sorted "${!want_var}")" ] ||
    failed "component $component installs '$(files_in "$work/$component")'," \
           "not '${!want_var}'"
  echo "check-install: component $component: ${!want_var}"
done

# What README.md's commands installed.
[ "$(files_in "$prefix")" = \
  "$(sorted "$quillou_files $quillosim_files $quillostat_files")" ] ||
  failed "README.md's install has '$(files_in "$prefix")'"
for file in bin/quillou bin/quillosim bin/quillostat; do
  [ -x "$prefix/$file" ] || failed "$file is not executable"
done
for licence in share/doc/quillou/LICENSE share/doc/quillosim/LICENSE \
               share/doc/quillostat/LICENSE; do
  cmp -s "$prefix/$licence" "$root/LICENSE" ||
    failed "$licence is not the project's LICENSE"
done
echo "check-install: README.md's install: all components, the licence is" \
     "the project's LICENSE"

status=0
output=$(printf 'quit\n' | "$prefix/bin/quillou") || status=$?
[ "$status" -eq 0 ] || failed "the installed quillou exited with $status"
first_line=$(head -n 1 <<<"$output")
[[ "$first_line" == "QuilloU ${version}c "*$'\r' ]] ||
  failed "the installed quillou printed no banner: '$first_line'"
grep -q '^> ' <<<"$output" || failed "the installed quillou gave no prompt"
echo "check-install: the installed quillou ran: banner, prompt, exit code 0"

"$prefix/bin/quillosim" --help | grep -q -- '--live' ||
  failed "the installed quillosim --help does not list --live"
[ "$("$prefix/bin/quillostat" --version)" = "quillostat $version" ] ||
  failed "the installed quillostat --version does not say $version"

for page in quillou.1 quillosim.1 quillostat.1; do
  warnings=$(man --warnings -l "$prefix/share/man/man1/$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || failed "man --warnings on $page: $warnings"
  man -l "$prefix/share/man/man1/$page" 2>/dev/null | grep -q . ||
    failed "man shows nothing for $page"
  # Justified text may stretch or break the space between the words.
  man -l "$prefix/share/man/man1/$page" 2>/dev/null | tr -s '[:space:]' ' ' |
    grep -q 'MIT License' || failed "$page does not name the licence"
done
echo "check-install: the man pages render without warnings and name the licence"

# ---- The monitoring kit, as systemd would run it -----------------------------
units=$prefix/lib/systemd/system
# The units as systemd reads them; Documentation= names the installed page.
MANPATH=$prefix/share/man systemd-analyze verify \
  "$units/quillo-textfile.service" "$units/quillo-textfile.timer" ||
  failed "systemd-analyze verify finds fault with the installed units"
exec_start=$(sed -n 's/^ExecStart=//p' "$units/quillo-textfile.service")
[ "$exec_start" = "$prefix/lib/quillostat/quillo-textfile" ] ||
  failed "the service runs '$exec_start', not the installed script"
grep -qx "quillostat='$prefix/bin/quillostat'" "$exec_start" ||
  failed "the installed script does not run the installed quillostat"
# The script with the unit's environment alone, its directory changed as
# the README's drop-in changes it: no manager here, so quillo_up 0, exit 0.
textfile=$work/textfile
mkdir "$textfile"
unit_env=()
while IFS= read -r setting; do unit_env+=("$setting"); done \
  < <(sed -n 's/^Environment=//p' "$units/quillo-textfile.service")
run_unit() {
  env -i PATH=/usr/bin:/bin "${unit_env[@]}" QUILLO_TEXTFILE_DIR="$textfile" \
    "$exec_start"
}
run_unit 2>"$work/unit.err" || failed "the unit's script failed: $(cat "$work/unit.err")"
grep -qx 'quillo_up 0' "$textfile/quillo.prom" ||
  failed "the unit's script published no quillo_up 0"
run_unit 2>"$work/unit.err" || failed "the unit's script failed a second time"
[ ! -s "$work/unit.err" ] ||
  failed "the unit's script repeats itself without a manager: $(cat "$work/unit.err")"
"$prefix/bin/quillosim" --live >"$work/sim.out" 2>&1 &
sim=$!
for _ in $(seq 100); do grep -q ready "$work/sim.out" && break; sleep 0.1; done
run_unit || { kill "$sim"; failed "the unit's script failed with a manager"; }
kill "$sim"
wait "$sim" || true
grep -qx 'quillo_up 1' "$textfile/quillo.prom" ||
  failed "the unit's script published no quillo_up 1 with a manager running"
[ "$(ls -A "$textfile")" = quillo.prom ] ||
  failed "the unit's script left '$(ls -A "$textfile")'"
echo "check-install: the units pass systemd-analyze verify; the script, run" \
     "as the unit runs it, publishes quillo_up 0 once quietly, then 1"
echo "check-install: PASS"
