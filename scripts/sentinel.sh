#!/usr/bin/env bash
# Sentinels for a whole ./test.sh: a stand-in manager on each of the IO
# area's names in this machine's own /dev/shm, as a user's running manager
# would be, which no stage of the run may reach. Every test stage runs its
# programs in a /dev/shm of its own; one that leaked out would attach to a
# sentinel, and what it wrote would show in the sentinel's bytes or its log.
#
#   scripts/sentinel.sh start DIR PID QUILLOSIM
#       Starts the stand-in QUILLOSIM (a built quillosim) on "Global\QUILLO_IO"
#       and on "QUILLO_IO", each logging every command it takes up to a file
#       in DIR (an empty directory of the caller's), and notes each object's
#       identity and bytes. They run until `check`, or until process PID (the
#       caller) has ended. A name already in use (a real manager, a leftover)
#       is said so and left alone: it is not watched.
#   scripts/sentinel.sh check DIR
#       Fails unless each sentinel still runs, its object is still the one it
#       made (same inode, mode, owner and size) with the same bytes, it took
#       up no command, and the record it dumps on stopping is the one it
#       started with. Stops the sentinels either way; removes DIR when all is
#       well.
set -euo pipefail
patience=300  # tenths of a second; a safety net, never a measure

usage() {
  echo "usage: sentinel.sh start DIR PID QUILLOSIM | sentinel.sh check DIR" >&2
  exit 2
}

names=("Global\\QUILLO_IO" "QUILLO_IO")
key_of() { [ "$1" = "QUILLO_IO" ] && echo local || echo global; }
# running PID TEXT: process PID runs, and its command line holds TEXT (so a
# process id used again by an unrelated process is never taken for ours).
running() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$2"; }

start() {
  local dir=$1 watched=$2 quillosim=${3:-} name key pid
  [ -d "$dir" ] && [ -z "$(ls -A "$dir")" ] || usage
  kill -0 "$watched" 2>/dev/null || usage
  [ -x "$quillosim" ] || usage
  for name in "${names[@]}"; do
    key=$(key_of "$name")
    if [ -e "/dev/shm/$name" ] || [ -L "/dev/shm/$name" ]; then
      echo "sentinel: /dev/shm/$name is there already (a running manager, or" \
           "a leftover); it is left alone and not watched"
      continue
    fi
    mkfifo "$dir/$key.in"
    # It stops when its input ends: when `check` stops the holder, or when
    # the holder ends with the caller.
    "$quillosim" --name "$name" --fill 90 --set NetworkName=SENTINEL \
      --set "StatusMessage=watching for test.sh" --log "$dir/$key.log" \
      --dump "$dir/$key.dump" --until-stdin-closes \
      <"$dir/$key.in" >"$dir/$key.out" 2>"$dir/$key.err" &
    echo "$!" >"$dir/$key.pid"
    tail --pid="$watched" -f /dev/null >"$dir/$key.in" 2>/dev/null </dev/null &
    echo "$!" >"$dir/$key.holder"
    for _ in $(seq $patience); do
      grep -q '^ready$' "$dir/$key.out" 2>/dev/null && break
      running "$(cat "$dir/$key.pid")" "$dir/$key.log" || break
      sleep 0.1
    done
    grep -q '^ready$' "$dir/$key.out" 2>/dev/null || {
      echo "sentinel: the sentinel on $name did not start: $(cat "$dir/$key.err")" >&2
      exit 1
    }
    stat -c '%i %a %u %s' "/dev/shm/$name" >"$dir/$key.identity"
    cat "/dev/shm/$name" >"$dir/$key.before"
    pid=$(cat "$dir/$key.pid")
    echo "sentinel: watching /dev/shm/$name (quillosim, pid $pid)"
  done
}

check() {
  local dir=$1 name key pid object failures=0 before stopped
  [ -d "$dir" ] || usage
  fail() {
    echo "sentinel: FAIL: $*" >&2
    failures=$((failures + 1))
  }
  for name in "${names[@]}"; do
    key=$(key_of "$name")
    [ -f "$dir/$key.pid" ] || continue
    pid=$(cat "$dir/$key.pid") object=/dev/shm/$name before=$failures
    if ! running "$pid" "$dir/$key.log"; then
      fail "the sentinel on $name (pid $pid) has stopped: $(cat "$dir/$key.err")"
    elif [ "$(stat -c '%i %a %u %s' "$object" 2>/dev/null)" != "$(cat "$dir/$key.identity")" ]; then
      fail "$object is gone or is another object than the sentinel's"
    elif ! cmp -s "$object" "$dir/$key.before"; then
      fail "the bytes of $object changed: $(cmp -l "$object" "$dir/$key.before" | wc -l) differ"
    fi
    if running "$(cat "$dir/$key.holder")" "--pid="; then
      kill "$(cat "$dir/$key.holder")"
    fi
    stopped=no
    for _ in $(seq $patience); do
      running "$pid" "$dir/$key.log" || { stopped=yes; break; }
      sleep 0.1
    done
    [ "$stopped" = yes ] || fail "the sentinel on $name (pid $pid) did not stop"
    if [ -s "$dir/$key.log" ]; then
      fail "the sentinel on $name took up commands:"
      sed 's/^/    /' "$dir/$key.log" >&2
    fi
    if [ "$stopped" = yes ] && ! cmp -s "$dir/$key.dump" "$dir/$key.before"; then
      fail "the record the sentinel on $name left is not the one it started with"
    fi
    [ "$failures" -gt "$before" ] ||
      echo "sentinel: $object untouched: the same object, the same bytes, no command"
  done
  if [ "$failures" -gt 0 ]; then
    echo "sentinel: what the sentinels left is in $dir" >&2
    exit 1
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) [ $# -eq 4 ] || usage; start "$2" "$3" "$4" ;;
  check) [ $# -eq 2 ] || usage; check "$2" ;;
  *) usage ;;
esac
