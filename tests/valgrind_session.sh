#!/usr/bin/env bash
# One whole quillou session under valgrind's memory checker, against a real
# quillosim: STAT, a plain command, a ":" command that waits for its answer,
# QUIT (quillosim echoes the command as its answer). Fails on any memory
# error and on any definitely or indirectly lost block, and when the
# session's output is not what it should be.
#   valgrind_session.sh QUILLOU QUILLOSIM
# It runs in a private /dev/shm (the IO area's real name is used). Without
# valgrind, or where a private /dev/shm cannot be made, it exits with 77 (a
# skip for CTest), except in CI (CI=true), where that is a failure.
set -euo pipefail
quillou=$(realpath "${1:?usage: valgrind_session.sh QUILLOU QUILLOSIM}")
quillosim=$(realpath "${2:?usage: valgrind_session.sh QUILLOU QUILLOSIM}")
# shellcheck source=tests/shell_test_lib.sh
source "$(dirname "$0")/shell_test_lib.sh"
require_tools valgrind
enter_private_shm "$@"
export LC_ALL=C

work=$(mktemp -d)
sim_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# quillosim stops when its standard input closes: it reads a FIFO this
# script holds open on descriptor 3.
mkfifo "$work/sim-in"
"$quillosim" --set NetworkName=VALGRIND --answer-delay 150 --until-stdin-closes \
    <"$work/sim-in" >"$work/sim-out" 2>"$work/sim-err" &
sim_pid=$!
exec 3>"$work/sim-in"
for _ in $(seq 300); do
  grep -q '^ready$' "$work/sim-out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^ready$' "$work/sim-out" || { echo "quillosim not ready:"; cat "$work/sim-err"; exit 1; }

status=0
printf 'STAT\nhello\n:ping\nquit\n' |
  valgrind -q --error-exitcode=1 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --log-file="$work/valgrind" \
      "$quillou" >"$work/out" 2>"$work/err" || status=$?
cat "$work/valgrind"

exec 3>&-
wait "$sim_pid" || { echo "quillosim failed:"; cat "$work/sim-err"; status=1; }
sim_pid=

fail() { echo "valgrind_session: $*"; echo "--- output:"; cat -A "$work/out"; status=1; }
[ -s "$work/err" ] && fail "standard error not empty: $(cat "$work/err")"
grep -q $'^Netzname: VALGRIND\r$' "$work/out" || fail "no report"
grep -q $'^:ping\r$' "$work/out" || fail "no answer to :ping"
tail -c 6 "$work/out" | cmp -s - <(printf '> \r\n\r\n') || fail "did not end with QUIT"
[ -s "$work/valgrind" ] && { echo "valgrind_session: valgrind reported the above"; status=1; }
[ "$status" -eq 0 ] && echo "valgrind_session: no errors, no leaks"
exit "$status"
