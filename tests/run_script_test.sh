#!/usr/bin/env bash
# ./run.sh and scripts/install-deps.sh as a newcomer meets them, without a
# terminal (first_run_test.sh has the terminal and Ctrl+C):
#   - install-deps looks for tools, not packages, and names what is missing
#   - the stand-in grants others nothing, and ends with run.sh however
#     run.sh ends (QUIT, SIGTERM, SIGKILL), taking its object with it
#   - two runs at once share one stand-in
#   - objects QuilloU would not attach are named, and the stand-in steps
#     aside to the other name; a leftover is named as one
#   - on a bare machine (no GoogleTest) the first ./run.sh builds and runs,
#     and so does the second; a failed configure is not trusted afterwards
#
# Usage: run_script_test.sh SOURCE_DIR BUILD_DIR [--no-bare|--bare-only]
# BUILD_DIR must hold built quillou, quillosim and quillostat. The
# bare-machine case builds a copy of SOURCE_DIR from nothing (a minute or
# two); --no-bare leaves it out, --bare-only runs it alone (CTest runs the
# two parts as two entries, side by side). It runs in a private /dev/shm (and, for the
# bare machine, a private /usr/src/googletest), so it needs root; elsewhere
# it exits with 77 (a skip), except in CI (CI=true), where that is a failure.
set -euo pipefail
# shellcheck source=tests/shell_test_lib.sh
source "$(dirname "$0")/shell_test_lib.sh"
enter_private_shm "$@"
export LC_ALL=C

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
case ${3:-} in
  "") bare=yes ;;
  --no-bare) bare=no ;;
  --bare-only) bare=only ;;
  *) echo "usage: run_script_test.sh SOURCE_DIR BUILD_DIR [--no-bare|--bare-only]" >&2; exit 2 ;;
esac
local_object=/dev/shm/QUILLO_IO
global_object='/dev/shm/Global\QUILLO_IO'
patience=60  # seconds per wait; a safety net, never a measure

work=$(mktemp -d)
declare -A run_pid run_in
finish() {
  local name
  for name in "${!run_in[@]}"; do
    eval "exec ${run_in[$name]}>&-" 2>/dev/null || true
  done
  for name in "${!run_pid[@]}"; do
    kill -TERM "${run_pid[$name]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Each case ends with done_case TEXT: "ok: TEXT" when it added no failure.
failures_before=0
done_case() {
  if [ "$failures" -eq "$failures_before" ]; then
    echo "ok: $*"
  else
    echo "FAILED: $*"
  fi
  failures_before=$failures
}
# The files a case left, for a failure's report.
show() {
  local file
  for file in "$@"; do
    echo "---- $(basename "$file"):" >&2
    tr -d '\r' <"$file" >&2 || true
  done
}

# wait_for DESCRIPTION COMMAND...: polls until COMMAND succeeds; false after
# the patience ran out.
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + patience))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail "timed out waiting for $what"
      return 1
    fi
    sleep 0.1
  done
}

# Starts ./run.sh as NAME in the background, its input a pipe this test
# holds open (so quillou waits at its prompt), its output in NAME.out and
# NAME.err.
start_held() {
  local name=$1 fd
  mkfifo "$work/$name.in"
  (cd "$source_dir" && QUILLOU_BUILD_DIR=$build_dir exec ./run.sh) \
    <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  run_pid[$name]=$!
  exec {fd}>"$work/$name.in"
  run_in[$name]=$fd
}
type_into() { printf '%s\n' "$2" >&"${run_in[$1]}"; }
close_input() {
  eval "exec ${run_in[$1]}>&-"
  unset "run_in[$1]"
}
# Waits for run.sh NAME to end; its exit status in `status`.
wait_run() {
  status=0
  wait "${run_pid[$1]}" || status=$?
  unset "run_pid[$1]"
}
attached_all() { tr -d '\r' <"$work/$1.out" | grep -qx 'Access Mode: ALL'; }
# The stand-in's pid, from run.sh's note.
sim_pid_of() {
  sed -n 's/.*quillosim --live, pid \([0-9]*\).*/\1/p' "$work/$1.err"
}
is_running() { kill -0 "$1" 2>/dev/null; }
gone() { ! is_running "$1" && [ ! -e "$2" ]; }
clear_shm() { rm -rf /dev/shm/* /dev/shm/.[!.]* 2>/dev/null || true; }

# ---- A bare machine: cmake, a compiler and make, no GoogleTest.
bare_machine() {
  clear_shm
  copy=$work/copy
  mkdir "$copy"
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . |
    tar -C "$copy" -xf -
  # Hidden under an empty tmpfs, only in this mount namespace.
  hidden_gtest=no
  if [ -d /usr/src/googletest ]; then
    mount -t tmpfs tmpfs /usr/src/googletest
    hidden_gtest=yes
  fi
  first_run() {  # first_run NAME: ./run.sh in the copy, STAT and QUIT
    status=0
    (cd "$copy" && printf 'STAT\nQUIT\n' | ./run.sh) \
      >"$work/$1.out" 2>"$work/$1.err" </dev/null || status=$?
  }
  # A configure that fails (as it did with the tests on and no GoogleTest)
  # must leave nothing that the next run trusts.
  cp "$copy/CMakeLists.txt" "$work/CMakeLists.txt"
  echo 'message(FATAL_ERROR "configure fails on purpose")' >>"$copy/CMakeLists.txt"
  first_run broken
  [ "$status" -ne 0 ] && grep -q 'configuring failed' "$work/broken.err" ||
    { fail "bare: a failed configure was not reported"; show "$work/broken.err"; }
  cp "$work/CMakeLists.txt" "$copy/CMakeLists.txt"
  for run in first second; do
    first_run "$run"
    [ "$status" -eq 0 ] && tr -d '\r' <"$work/$run.out" |
      grep -qx 'Laenge der Struktur: 984' ||
      { fail "bare machine, $run run: status $status, no report"
        show "$work/$run.err" "$work/$run.out"; }
    gone "$(sim_pid_of "$run")" "$local_object" ||
      fail "bare machine, $run run: the stand-in is left"
  done
  grep -q 'configuring' "$work/second.err" &&
    fail "bare machine: the second run configured again"
  [ -x "$copy/build/run/quillou" ] && [ -x "$copy/build/run/quillostat" ] &&
    [ ! -e "$copy/build/run/tests" ] ||
    fail "bare machine: build/run is not the programs alone"
  [ "$hidden_gtest" = no ] || umount /usr/src/googletest
  done_case "bare machine: a failed configure is not trusted; the first and" \
            "the second ./run.sh work"
}

summary() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo PASS
  exit 0
}
if [ "$bare" = only ]; then
  bare_machine
  summary
fi

# ---- install-deps: tools on the PATH are enough, whatever installed them.
# A PATH of our own with just the tools it may use; no dpkg-query, no
# apt-get, so nothing is ever installed here.
tools=$work/tools
mkdir "$tools"
chmod 755 "$work" "$tools"  # nobody runs from there too
for tool in bash sed sort id cmake g++ make; do
  ln -s "$(command -v "$tool")" "$tools/$tool"
done
# A copy nobody can read: the checkout may sit where only its owner can
# enter (mktemp -d gives mode 0700).
cp "$source_dir/scripts/install-deps.sh" "$work/install-deps.sh"
chmod 755 "$work/install-deps.sh"
deps() {  # deps USER: install-deps native as USER (root or nobody)
  local run=()
  [ "$1" = root ] || run=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  status=0
  "${run[@]}" env -i PATH="$tools" bash "$work/install-deps.sh" \
    native >"$work/deps.out" 2>&1 || status=$?
}
if ! command -v setpriv >/dev/null; then
  skip_or_fail "setpriv is not installed"
fi
# user        missing  status  what the message must name
cases="nobody      -        0       -
nobody      make     1       missing: make|apt-get install --no-install-recommends make$
root        make     1       no apt-get on this system|apt-get install --no-install-recommends make$
nobody      g++      1       missing: a C\+\+20 compiler|not running as root"
while read -r user missing want_status want_text; do
  [ "$missing" = - ] || mv "$tools/$missing" "$work/hidden"
  deps "$user"
  [ "$missing" = - ] || mv "$work/hidden" "$tools/$missing"
  what="install-deps as $user, missing: $missing"
  [ "$status" -eq "$want_status" ] ||
    { fail "$what: exit status $status, not $want_status"; show "$work/deps.out"; }
  if [ "$want_text" = - ]; then
    [ ! -s "$work/deps.out" ] || { fail "$what: said something"; show "$work/deps.out"; }
  else
    IFS='|' read -ra texts <<<"$want_text"
    for text in "${texts[@]}"; do
      grep -qE -- "$text" "$work/deps.out" ||
        { fail "$what: no '$text' in its message"; show "$work/deps.out"; }
    done
  fi
done <<<"$cases"
done_case "install-deps: tools found on the PATH; the missing ones named"

# ---- The stand-in: for this user alone; gone after QUIT.
clear_shm
start_held quit
if wait_for "run.sh's prompt" attached_all quit; then
  sim=$(sim_pid_of quit)
  [ -n "$sim" ] || fail "run.sh did not say that it started the stand-in"
  [ "$(stat -c '%a %u' "$local_object")" = "600 $(id -u)" ] ||
    fail "the stand-in's object is '$(stat -c '%a %u' "$local_object")'," \
         "not mode 600 owned by this user"
  type_into quit QUIT
  wait_run quit
  [ "$status" -eq 0 ] || fail "run.sh exited with $status after QUIT"
  gone "$sim" "$local_object" || fail "after QUIT, the stand-in or its object is left"
else
  show "$work/quit.err"
fi
done_case "QUIT: mode 600, for this user; stand-in and object gone"

# ---- run.sh ended by SIGKILL: no trap runs, yet the stand-in goes at once,
# while the quillou left behind still runs.
clear_shm
start_held killed
if wait_for "run.sh's prompt (SIGKILL)" attached_all killed; then
  sim=$(sim_pid_of killed)
  kill -KILL "${run_pid[killed]}"
  wait_run killed
  wait_for "the stand-in to end after SIGKILL to run.sh" \
    gone "$sim" "$local_object" || true
else
  show "$work/killed.err"
fi
close_input killed  # quillou, left behind, ends at the end of its input
done_case "SIGKILL to run.sh: the stand-in and its object are gone"

# ---- SIGTERM to run.sh alone: like any script, it acts on it once the
# program in the foreground has ended; then it ends the stand-in and itself
# by SIGTERM (status 143), so its caller knows.
clear_shm
start_held termed
if wait_for "run.sh's prompt (SIGTERM)" attached_all termed; then
  sim=$(sim_pid_of termed)
  kill -TERM "${run_pid[termed]}"
  close_input termed
  wait_run termed
  [ "$status" -eq 143 ] ||
    fail "SIGTERM: run.sh's status is $status, not 143 (ended by SIGTERM)"
  gone "$sim" "$local_object" || fail "SIGTERM: the stand-in is left"
else
  show "$work/termed.err"
fi
done_case "SIGTERM to run.sh: ended by it; the stand-in and its object are gone"

# ---- Two runs at once: one starts the stand-in, the other joins it.
clear_shm
start_held one
start_held two
if wait_for "both runs' prompts" attached_all one &&
   wait_for "both runs' prompts" attached_all two; then
  starters=$(grep -l 'started the stand-in' "$work/one.err" "$work/two.err" || true)
  joiners=$(grep -l 'already running' "$work/one.err" "$work/two.err" || true)
  if [ "$(wc -w <<<"$starters")" -ne 1 ] || [ "$(wc -w <<<"$joiners")" -ne 1 ]; then
    fail "two runs at once: not one stand-in and one joiner"
    show "$work/one.err" "$work/two.err"
  else
    starter=$(basename "$starters" .err)
    joiner=$(basename "$joiners" .err)
    sim=$(sim_pid_of "$starter")
    type_into "$joiner" QUIT
    wait_run "$joiner"
    [ "$status" -eq 0 ] || fail "the joining run exited with $status"
    is_running "$sim" && [ -e "$local_object" ] ||
      fail "the joining run's end took the other run's stand-in down"
    type_into "$starter" QUIT
    wait_run "$starter"
    gone "$sim" "$local_object" || fail "after both runs, the stand-in is left"
  fi
else
  show "$work/one.err" "$work/two.err"
fi
done_case "two runs at once: one stand-in, the second run joined it"

# ---- Objects QuilloU would not attach: named, and the stand-in steps aside.
plant_foreign() {  # an object of another user (nobody), full size
  head -c 984 /dev/zero >"$1"
  chown 65534:65534 "$1"
  chmod 666 "$1"
}
plant_short() { head -c 100 /dev/zero >"$1"; }
# A root-owned object of some other program, writable by all, which another
# user (nobody) links under the name: the link keeps root as its owner.
plant_hardlink() {
  mkdir -p /dev/shm/other
  head -c 984 /dev/zero >/dev/shm/other/object
  chmod 666 /dev/shm/other/object
  setpriv --reuid=65534 --regid=65534 --clear-groups ln /dev/shm/other/object "$1"
  also_left=(/dev/shm/other)
}
plant_directory() { mkdir "$1"; }
plant_link() { ln -s /dev/zero "$1"; }
# planting  where            status  what the message must say
cases="foreign    local    0 QUILLO_IO: belongs to user 65534, neither you nor root$
short      local    0 QUILLO_IO: too short .100 bytes, 984 needed.$
directory  local    0 QUILLO_IO: not a regular file$
link       local    0 QUILLO_IO: not a regular file$
hardlink   local    0 QUILLO_IO: has 2 names .hard links.$
hardlink   global   0 QUILLO_IO: has 2 names .hard links.$
foreign    global   0 QUILLO_IO: belongs to user 65534, neither you nor root$
foreign    both     1 both names are taken"
while read -r planting where want_status want_text; do
  clear_shm
  also_left=()
  case "$where" in
    local) planted=("$local_object") ;;
    global) planted=("$global_object") ;;
    both) planted=("$global_object" "$local_object") ;;
  esac
  for object in "${planted[@]}"; do "plant_$planting" "$object"; done
  before=$(stat -c '%F %s %u %a %h' "${planted[@]}")
  status=0
  (cd "$source_dir" && printf 'STAT\nQUIT\n' |
     QUILLOU_BUILD_DIR=$build_dir ./run.sh) \
    >"$work/planted.out" 2>"$work/planted.err" || status=$?
  what="a $planting object at the $where name"
  [ "$status" -eq "$want_status" ] ||
    { fail "$what: run.sh exited with $status"; show "$work/planted.err"; }
  grep -qE -- "$want_text" "$work/planted.err" ||
    { fail "$what: run.sh did not say '$want_text'"; show "$work/planted.err"; }
  for object in "${planted[@]}"; do
    grep -qF -- "not attached: $object: " "$work/planted.err" ||
      { fail "$what: $object is not named"; show "$work/planted.err"; }
  done
  if [ "$want_status" -eq 0 ]; then
    tr -d '\r' <"$work/planted.out" | grep -qx 'Meldung      : Connected' ||
      { fail "$what: no report from the stand-in"; show "$work/planted.out"; }
  fi
  [ "$(stat -c '%F %s %u %a %h' "${planted[@]}")" = "$before" ] ||
    fail "$what: the planted object was changed"
  if [ "$planting" = hardlink ]; then
    cmp -s /dev/shm/other/object <(head -c 984 /dev/zero) ||
      fail "$what: the other program's object was written"
  fi
  left=$(find /dev/shm -mindepth 1 -maxdepth 1 | sort)
  [ "$left" = "$(printf '%s\n' "${planted[@]}" "${also_left[@]}" | sort)" ] ||
    fail "$what: /dev/shm holds '$left' afterwards"
done <<<"$cases"
done_case "objects QuilloU would not attach: named; the stand-in took the other name"

# ---- A leftover: an object of this user's that no process has open.
clear_shm
head -c 984 /dev/zero >"$local_object"
chmod 600 "$local_object"
status=0
(cd "$source_dir" && printf 'STAT\nQUIT\n' |
   QUILLOU_BUILD_DIR=$build_dir ./run.sh) \
  >"$work/leftover.out" 2>"$work/leftover.err" || status=$?
[ "$status" -eq 0 ] || fail "leftover: run.sh exited with $status"
grep -qF "left over" "$work/leftover.err" &&
  grep -qF "rm '$local_object'" "$work/leftover.err" ||
  { fail "leftover: not named as one, with the command to remove it"
    show "$work/leftover.err"; }
[ -e "$local_object" ] || fail "leftover: run.sh removed it"
done_case "a leftover object: named, with the command that removes it"

if [ "$bare" = yes ]; then
  bare_machine
fi

summary
