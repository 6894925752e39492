#!/usr/bin/env bash
# Builds QuilloU (quillou, quillosim and quillostat only, preset "run") if
# needed and runs it in the foreground.
#
# When no connection manager is running (no IO area QuilloU would attach), it
# first starts the stand-in, `quillosim --live`, so a first run has something
# to show. The stand-in grants nobody but this user any access (mode 0600),
# and its life is tied to this script: it reads a pipe whose only writer is
# this script, so when the script ends, however it ends (SIGKILL included),
# the pipe closes and the stand-in removes its object and stops.
#
# When an IO area exists that QuilloU would attach (a real manager, or the
# stand-in of another ./run.sh), it only runs QuilloU. An object QuilloU would
# not attach (wrong owner, more than one name, not a regular file, too short,
# not readable) is named with the reason `quillostat --explain` gives.
#
#   QUILLOU_BUILD_DIR   the build to use (default build/run, the preset's)
set -euo pipefail
cd "$(dirname "$0")"

say() { echo "run.sh: $*" >&2; }

./scripts/install-deps.sh native

build=${QUILLOU_BUILD_DIR:-build/run}
mkdir -p "$build"
# One run at a time builds and decides whether to start the stand-in; a run
# started at the same moment waits here, then finds the first one's manager.
exec {lock}>"$build/.run.lock"
if command -v flock >/dev/null 2>&1 && ! flock -n "$lock"; then
  say "waiting for another run.sh (building, or starting its stand-in)"
  flock "$lock"
fi

# A build is trusted only once a configure has finished (a failed one leaves
# a cache but no build files). The cache of a configure that failed or was
# interrupted is removed, so the next run starts afresh instead of building
# from it.
log=$build/run.log
if [ ! -f "$build/CMakeCache.txt" ] ||
   { [ ! -f "$build/Makefile" ] && [ ! -f "$build/build.ninja" ]; }; then
  say "configuring and building quillou, quillosim and quillostat in $build" \
      "(the first time takes a minute or two)"
  if [ -z "${QUILLOU_BUILD_DIR:-}" ]; then
    configure=(cmake --preset run)
  else
    configure=(cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DQUILLOU_BUILD_TESTS=OFF)
  fi
  # bash runs the EXIT trap also when a signal ends it.
  trap 'rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"' EXIT
  if ! "${configure[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    say "configuring failed (the whole output is in $log)"
    exit 1
  fi
  trap - EXIT
fi
if ! cmake --build "$build" -j "$(nproc)" --target programs >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  say "building failed (the whole output is in $log)"
  exit 1
fi

# True when some process whose memory map this user may read has the object
# PATH mapped. Matched by device and inode, as /proc/PID/maps shows them: the
# same path may name other objects in other mount namespaces.
mapped_by_a_process() {
  local major minor inode
  read -r major minor inode < <(stat -c '%Hd %Ld %i' "$1")
  { cat /proc/[0-9]*/maps 2>/dev/null || true; } |
    awk -v device="$(printf '%02x:%02x' "$major" "$minor")" -v inode="$inode" \
      '$4 == device && $5 == inode { found = 1 } END { exit !found }'
}

# Looks at both names with `quillostat --explain --json`, which applies
# QuilloU's own attach rules (quillostat shares QuilloU's attach code) and
# says where each object lives. Sets `global_object` and `local_object` to
# the files of "Global\QUILLO_IO" and "QUILLO_IO" (in the order QuilloU tries
# them), `manager` to the object QuilloU will attach, or leaves it empty;
# lists the objects before it that QuilloU would not attach, with the
# reason, in `unusable`.
find_manager() {
  # One object a line: {"name":…,"path":"…","verdict":"…",…,"reason":"…"};
  # the names, paths and reasons hold no quote, and \\ stands for \.
  local pattern='"path":"([^"]*)","verdict":"([a-z_]+)",.*"reason":"([^"]*)"}$'
  local line object verdict reason paths=()
  manager=
  unusable=()
  while IFS= read -r line; do
    [[ $line =~ $pattern ]] || continue
    object=${BASH_REMATCH[1]//\\\\/\\}
    verdict=${BASH_REMATCH[2]}
    reason=${BASH_REMATCH[3]//\\\\/\\}
    paths+=("$object")
    [ -z "$manager" ] || continue
    case $verdict in
      not_there) ;;
      attached) manager=$object ;;
      *) unusable+=("$object: $reason") ;;
    esac
  done < <("$build/quillostat" --explain --json || true)
  if [ "${#paths[@]}" -ne 2 ]; then
    say "quillostat --explain did not say which IO area QuilloU would attach"
    exit 1
  fi
  global_object=${paths[0]}
  local_object=${paths[1]}
}

report_unusable() {
  local entry
  for entry in "${unusable[@]}"; do
    say "not attached: $entry"
  done
}

# Runs quillou in place of this script, attached to the manager found.
join_manager() {
  report_unusable
  local owner
  owner=$(stat -c %u "$manager")
  if { [ "$owner" = "$(id -u)" ] || [ "$(id -u)" = 0 ]; } &&
     ! mapped_by_a_process "$manager"; then
    say "$manager exists, but no process has it open: it is left over" \
        "from a manager that stopped, and its values will not change." \
        "Remove it (rm '$manager') and start ./run.sh again to get the" \
        "stand-in."
  else
    say "a connection manager is already running ($manager); starting" \
        "only QuilloU (another run.sh's stand-in ends with that run.sh)"
  fi
  exec {lock}>&-
  exec "$build/quillou" "$@"
}

find_manager
[ -z "$manager" ] || join_manager "$@"

# The stand-in takes the usual name; when something QuilloU would not attach
# sits there, the other name, which QuilloU tries first anyway.
sim_name=()
sim_object=$local_object
if [ -e "$local_object" ] || [ -L "$local_object" ]; then
  sim_name=(--global)
  sim_object=$global_object
  if [ -e "$global_object" ] || [ -L "$global_object" ]; then
    report_unusable
    say "both names are taken by objects QuilloU would not attach, so the" \
        "stand-in cannot start; remove them, or find out who made them"
    exit 1
  fi
fi
report_unusable

work=
sim_pid=
sim_in=
sim_err=
# Ends the stand-in (closing its input; a TERM as well) and waits until it is
# gone: it removes its object as it stops. Safe to run more than once.
cleanup() {
  [ -z "$work" ] || rm -rf "$work"
  [ -n "$sim_pid" ] || return 0
  if [ -n "$sim_in" ]; then
    exec {sim_in}>&-
    sim_in=
  fi
  kill -TERM "$sim_pid" 2>/dev/null || true
  for _ in $(seq 100); do  # up to 10 s, a safety net
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$sim_pid" 2>/dev/null; then
    kill -KILL "$sim_pid" 2>/dev/null || true
    rm -f "$sim_object"  # it was not there before the stand-in made it
  fi
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  local said
  said=$(cat <&"$sim_err")
  [ -z "$said" ] || say "the stand-in manager said: $said"
}
# On a signal: clean up, then end by the same signal, so the calling shell
# knows how the script ended. After Ctrl+C, a shell that sees its job ended
# by SIGINT ends the line the terminal's ^C was echoed on (behind QuilloU's
# prompt) before its own prompt, and stops a loop or list around ./run.sh;
# an exit code of 130 would do neither.
on_signal() {
  cleanup
  trap - "$1" EXIT
  kill -"$1" $$
  exit $((128 + $(kill -l "$1")))
}
trap cleanup EXIT
for signal in INT TERM HUP; do
  trap "on_signal $signal" "$signal"
done

# The stand-in's input is a pipe (a FIFO opened and at once removed) with this
# script as its only writer. Its error output goes to a removed file read back
# here. Nothing is left in the file system, even after SIGKILL.
work=$(mktemp -d)
mkfifo "$work/in" "$work/out"
exec {sim_err_write}>"$work/err" {sim_err}<"$work/err"
"$build/quillosim" --live --access none --until-stdin-closes "${sim_name[@]}" \
  <"$work/in" >"$work/out" 2>&"$sim_err_write" {lock}>&- {sim_err}<&- &
sim_pid=$!
exec {sim_in}>"$work/in" {sim_out}<"$work/out" {sim_err_write}>&-
rm -rf "$work"
work=

ready=
if read -r -t 30 -u "$sim_out" line && [ "$line" = ready ]; then ready=1; fi
exec {sim_out}<&-
if [ -z "$ready" ]; then
  cleanup  # shows what it said
  # Another run (from another build) may have made its object just now.
  find_manager
  [ -z "$manager" ] || join_manager "$@"
  say "the stand-in manager did not start"
  exit 1
fi
flock -u "$lock" 2>/dev/null || true
exec {lock}>&-
say "no connection manager was running; started the stand-in" \
    "(quillosim --live, pid $sim_pid, $sim_object, for you alone)" \
    "until QuilloU ends"

status=0
"$build/quillou" "$@" {sim_in}>&- {sim_err}<&- || status=$?
exit "$status"
