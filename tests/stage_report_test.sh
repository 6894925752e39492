#!/usr/bin/env bash
# test.sh's stages and the jobs it runs beside them, with its own functions
# (taken out of test.sh as written): a job that fails says so at once, while
# the stage beside it goes on, and the next stage ends the run with the job's
# log; a job that succeeds is shown at its await, not before; and however
# the run ends, the table of where the time went names every stage.
#
# Usage: stage_report_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The state the functions keep, and each function, as test.sh has them.
functions=$work/functions.sh
grep -E '^(started=\$SECONDS|declare -A beside_pids=\(\)|stage_names=\(\)|stage_starts=\(\))$' \
  "$source_dir/test.sh" >"$functions"
[ "$(wc -l <"$functions")" -eq 4 ] || fail "test.sh: the stages' state is not as expected"
grep -E '^clock\(\) \{.*\}$' "$source_dir/test.sh" >>"$functions" || fail "test.sh: no clock"
for name in stage stage_table beside await check_beside; do
  awk -v head="$name() {" '$0 == head { on = 1 } on { print } on && /^}$/ { exit }' \
    "$source_dir/test.sh" >>"$functions"
  grep -q "^$name() {" "$functions" || fail "test.sh: no function $name"
done
[ "$status" -eq 0 ] || exit 1
# Every function a stage calls is defined before test.sh's first stage.
first_stage=$(grep -n '^ *stage ' "$source_dir/test.sh" | head -n 1 | cut -d: -f1)
for name in clock check_beside await; do
  defined=$(grep -n "^$name() {" "$source_dir/test.sh" | cut -d: -f1)
  [ -n "$defined" ] && [ "$defined" -lt "$first_stage" ] ||
    fail "test.sh: $name is defined after the first stage (line $first_stage)"
done

# A run: stage one starts a job that fails after a moment and one that
# succeeds; stage one goes on past both; stage two would come next.
cat >"$work/run.sh" <<'RUN'
set -euo pipefail
source ./functions.sh
trap stage_table EXIT
stage "one"
beside bad bash -c 'echo half-done; sleep 0.3; exit 3'
beside good bash -c 'echo all-done'
sleep 1.5
echo "one: still going"
stage "two"
echo "two: reached"
RUN
(cd "$work" && bash run.sh >out 2>err) && code=0 || code=$?
out=$(cat "$work/out")
err=$(cat "$work/err")
[ "$code" -eq 1 ] || fail "the run ended with $code, not 1"
# Said at once: before stage one's own next line, not at its end.
said=$(grep -n 'test.sh: bad failed (exit 3, build/bad.log); the run ends at the next stage' "$work/err" | cut -d: -f1 || true)
[ -n "$said" ] || fail "no word at once of the failed job: $err"
grep -q 'one: still going' <<<"$out" || fail "stage one was cut short: $out"
grep -q 'two: reached' <<<"$out" && fail "stage two ran after a job failed"
grep -q 'half-done' <<<"$out" || fail "the failed job's log was not shown: $out"
grep -q 'test.sh: bad failed (build/bad.log)' <<<"$err" || fail "no closing word: $err"
# The table, however the run ended.
grep -q '^== where the time went' <<<"$out" || fail "no table: $out"
grep -Eq '^ +0:0[0-9]  one$' <<<"$out" || fail "stage one not in the table: $out"
grep -Eq '^ +0:0[0-9]  in all$' <<<"$out" || fail "no total in the table: $out"

# A job that succeeds is shown at its await, with the stages in between.
cat >"$work/run2.sh" <<'RUN'
set -euo pipefail
source ./functions.sh
trap stage_table EXIT
stage "one"
beside good bash -c 'echo all-done'
sleep 0.5
stage "two"
echo "before the await"
await good
stage "three"
RUN
(cd "$work" && bash run2.sh >out 2>err) && code=0 || code=$?
[ "$code" -eq 0 ] || fail "a run whose job succeeded ended with $code: $(cat "$work/err")"
order=$(grep -E '^(before the await|all-done)$' "$work/out" | tr '\n' ' ')
[ "$order" = "before the await all-done " ] || fail "the job's log came at '$order'"
for stage_name in one two three; do
  grep -Eq "^ +[0-9]+:[0-9]{2}  $stage_name\$" "$work/out" || fail "no row for $stage_name"
done

[ "$status" -eq 0 ] && echo "ok: a failed job is said at once and ends the run at the next stage; the table names every stage"
exit "$status"
