#!/usr/bin/env bash
# Long sessions of the real quillou against the real quillosim.
#   scripts/soak.sh COMMANDS [FLAP_TURNS] [BUILD_DIR]
#     (defaults: FLAP_TURNS 1000, BUILD_DIR build/native)
#
# 1. Echo run: one session with COMMANDS ":" commands, each with its own
#    text; quillosim echoes each. Every answer must be its own command's, in
#    order, none lost, crossed or printed twice. (Each costs one 100 ms poll.)
# 2. Flapping run (POSIX): FLAP_TURNS turns of STAT and plain commands, one at
#    a time, while quillosim's object is shrunk to nothing and restored at
#    random moments. Every turn shows its full output, or its fixed message
#    (a STAT may get some report lines out before it); quillou never dies;
#    once the object is whole again STAT gives the full report; quillou's
#    descriptors and anonymous memory at the end are what they were after the
#    first hundred turns.
#
# The IO area's names are fixed, so the soak runs where it can meet no
# manager but its own, and no manager outside sees its commands: natively in
# a /dev/shm of its own (scripts/private_shm.sh); under Wine in a prefix and
# wineserver of its own, made for the run and removed after it, since
# sections live in a wineserver, and one shared with anything else (test.sh's,
# a developer's cmake/wine-run.sh) may hold a manager. Before its stand-in
# starts, quillostat must find no IO area. The stand-in is the user's alone.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."
commands=${1:?usage: scripts/soak.sh COMMANDS [FLAP_TURNS] [BUILD_DIR]}
flap_turns=${2:-1000}
build=${3:-build/native}

die() { echo "soak: $*" >&2; exit 1; }

# Wine does not run in a user namespace, so an ordinary user's Windows run
# stays outside (its programs use no /dev/shm); as root it comes in too.
# shellcheck source=scripts/private_shm.sh
source scripts/private_shm.sh
# shellcheck source=scripts/wine_env.sh
source scripts/wine_env.sh
if [ -z "${WINE_BITS:-}" ] || [ "$(id -u)" -eq 0 ]; then
  private_shm_enter bash "$self" "$@" || die "no private /dev/shm to run in"
fi

work=$(mktemp -d)
pids=()
wine_prefix=
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$wine_prefix" ]; then wine_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT

# WINE_BITS=64 (or 32) runs the Windows programs of BUILD_DIR under Wine
# (only the echo run: the flapping run needs POSIX signals).
if [ -n "${WINE_BITS:-}" ]; then
  quillou=(cmake/wine-run.sh "$WINE_BITS" "$build/quillou.exe")
  quillosim=(cmake/wine-run.sh "$WINE_BITS" "$build/quillosim.exe")
  quillostat=(cmake/wine-run.sh "$WINE_BITS" "$build/quillostat.exe")
  flap_turns=0
  wine_prefix=$work/wineprefix
  wine_env "$wine_prefix"
  # Its own persistent wineserver, and Wine's helper processes started now,
  # so they never hold the soak's pipes.
  wine_start "$(wine_program "$WINE_BITS")" || true
else
  quillou=("$build/quillou")
  quillosim=("$build/quillosim")
  quillostat=("$build/quillostat")
fi
patience=300  # tenths of a second; a safety net, never a measure

# quillostat's exit code 2: no IO area at all.
no_io_area=0
"${quillostat[@]}" >/dev/null 2>"$work/stat-err" </dev/null || no_io_area=$?
[ "$no_io_area" -eq 2 ] ||
  die "an IO area is there before the soak's own stand-in (quillostat exit $no_io_area: $(cat "$work/stat-err"))"

# Starts quillosim with the given options; it stops when descriptor 3 closes.
start_manager() {
  rm -f "$work/sim-in" "$work/sim-out"
  mkfifo "$work/sim-in"
  "${quillosim[@]}" --access owner "$@" --until-stdin-closes <"$work/sim-in" >"$work/sim-out" \
      2>"$work/sim-err" 4>&- &
  sim_pid=$!
  pids+=("$sim_pid")
  exec 3>"$work/sim-in"
  for _ in $(seq $patience); do
    grep -q '^ready$' "$work/sim-out" && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  die "quillosim not ready: $(cat "$work/sim-err")"
}

stop_manager() {
  exec 3>&-
  wait "$sim_pid" || die "quillosim failed: $(cat "$work/sim-err")"
}

# Starts quillou reading descriptor 4, writing to $work/out.
start_quillou() {
  rm -f "$work/q-in"
  mkfifo "$work/q-in"
  # Without descriptor 3: quillosim must see its input close when we close it.
  "${quillou[@]}" <"$work/q-in" >"$work/out" 2>"$work/err" 3>&- &
  q_pid=$!
  pids+=("$q_pid")
  exec 4>"$work/q-in"
}

finish_quillou() {
  printf 'quit\n' >&4
  exec 4>&-
  local status=0
  wait "$q_pid" || status=$?
  [ "$status" -eq 0 ] || die "quillou exited with $status: $(cat "$work/err")"
  [ ! -s "$work/err" ] || die "quillou wrote to standard error: $(cat "$work/err")"
}

# "RssAnon-kB descriptors VmRSS-kB" of the running quillou.
footprint() {
  local anon rss fds
  anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$q_pid/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$q_pid/status")
  fds=$(ls "/proc/$q_pid/fd" | wc -l)
  echo "$anon $fds $rss"
}

# --- 1. Echo run --------------------------------------------------------------
echo "== soak: $commands ':' commands through quillosim's echo"
start_manager --log "$work/taken"
for i in $(seq "$commands"); do
  printf ':soak-%06d-%05d\n' "$i" "$RANDOM"
done >"$work/commands"
start_quillou
cat "$work/commands" >&4 &
pids+=("$!")
sample_after=$(( commands < 100 ? commands : 100 ))
early= waited=0 last_count=0
while :; do
  count=$(grep -c '^:soak-' "$work/out" || true)
  [ -z "$early" ] && [ "$count" -ge "$sample_after" ] && early=$(footprint)
  [ "$count" -ge "$commands" ] && break
  kill -0 "$q_pid" 2>/dev/null || die "quillou died after $count answers"
  # Only a stall ends the run: progress resets the safety net.
  if [ "$count" -eq "$last_count" ]; then
    waited=$((waited + 1))
    [ "$waited" -le "$patience" ] || die "no answer for 30 s after $count"
  else
    waited=0 last_count=$count
  fi
  sleep 0.1
done
late=$(footprint)
finish_quillou
stop_manager
tr -d '\r' <"$work/out" | grep '^:soak-' >"$work/answers" || true
cmp -s "$work/answers" "$work/commands" ||
  { diff "$work/commands" "$work/answers" | head -20; die "answers do not match their commands"; }
cmp -s "$work/taken" "$work/commands" || die "quillosim did not take every command exactly once"
echo "soak: $commands answers, each its own command's, in order; quillosim took $commands commands"
echo "soak: after $sample_after answers: RssAnon ${early%% *} kB, $(echo "$early" | cut -d' ' -f2) descriptors, VmRSS ${early##* } kB"
echo "soak: after $commands answers: RssAnon ${late%% *} kB, $(echo "$late" | cut -d' ' -f2) descriptors, VmRSS ${late##* } kB"
[ "${early% *}" = "${late% *}" ] || die "memory or descriptors grew: $early -> $late"

[ "$flap_turns" -gt 0 ] || exit 0
[ "$(uname)" != Linux ] && exit 0

# --- 2. Flapping run ----------------------------------------------------------
echo "== soak: $flap_turns turns while the object flaps"
start_manager --set NetworkName=SOAK
start_quillou
E=$'\r\n'
read_error="An error has occurred.${E}Probably you do not have READ access.${E}"
write_error="An error has occurred.${E}Probably you do not have WRITE access.${E}"
seen=0  # bytes of output already taken

# Sends one line and waits for the next prompt; sets $turn_out to what the
# turn printed between its prompts.
turn() {
  printf '%s\n' "$1" >&4
  local size tries=0
  while :; do
    size=$(stat -c %s "$work/out")
    if [ "$size" -gt $((seen + 2)) ] &&
       [ "$(tail -c 2 "$work/out")" = "> " ]; then
      break
    fi
    kill -0 "$q_pid" 2>/dev/null || die "quillou died at turn $2"
    tries=$((tries + 1))
    [ "$tries" -le $((patience * 10)) ] || die "no prompt after turn $2"
    sleep 0.01
  done
  turn_out=$(tail -c +$((seen + 1)) "$work/out" | head -c $((size - seen - 2)); printf x)
  turn_out=${turn_out%x}
  seen=$size
}

# The startup text up to the first prompt.
for _ in $(seq $patience); do
  [ "$(tail -c 2 "$work/out" 2>/dev/null)" = "> " ] && break
  sleep 0.1
done
seen=$(stat -c %s "$work/out")
turn STAT 0
full=$turn_out
[ "$(printf '%s' "$full" | grep -c $'\r$')" -eq 27 ] &&
  [[ "$full" == *"${E}Netzname: SOAK${E}"* ]] || die "first report wrong: $full"

# Shrinks and restores the object at random moments, 0..49 ms apart.
( while :; do
    sleep "0.0$((RANDOM % 5))$((RANDOM % 10))"
    kill -USR1 "$sim_pid" 2>/dev/null || exit 0
    sleep "0.0$((RANDOM % 5))$((RANDOM % 10))"
    kill -USR2 "$sim_pid" 2>/dev/null || exit 0
  done ) &
flapper=$!
pids+=("$flapper")

stat_full=0 stat_failed=0 plain_done=0 plain_failed=0
early=  # the echo run's does not count here
for t in $(seq "$flap_turns"); do
  if [ $((RANDOM % 2)) -eq 0 ]; then
    turn stat "$t"
    if [ "$turn_out" = "$full" ]; then
      stat_full=$((stat_full + 1))
    else
      # Some of the report's first lines, then the message.
      middle=${turn_out#"$E"}
      middle=${middle%"$read_error$E"}
      [[ "$turn_out" == "$E"*"$read_error$E" && "${full#"$E"}" == "$middle"* ]] &&
        [[ -z "$middle" || "$middle" == *"$E" ]] ||
        die "turn $t (STAT) printed: $(printf '%s' "$turn_out" | cat -A)"
      stat_failed=$((stat_failed + 1))
    fi
  else
    turn "plain-command-$t" "$t"
    if [ "$turn_out" = "$E$E$E" ]; then
      plain_done=$((plain_done + 1))
    elif [ "$turn_out" = "$E$write_error$E" ]; then
      plain_failed=$((plain_failed + 1))
    else
      die "turn $t (command) printed: $(printf '%s' "$turn_out" | cat -A)"
    fi
  fi
  if [ "$t" -eq 100 ]; then early=$(footprint); fi
done
kill "$flapper"
wait "$flapper" 2>/dev/null || true

# Whole again: the report comes back, complete.
kill -USR2 "$sim_pid"
for _ in $(seq $patience); do
  [ "$(stat -c %s /dev/shm/QUILLO_IO)" -eq 984 ] && break
  sleep 0.1
done
turn stat final
[ "$turn_out" = "$full" ] || die "STAT after the restore printed: $(printf '%s' "$turn_out" | cat -A)"
late=$(footprint)
finish_quillou
stop_manager
echo "soak: STAT full $stat_full, cut by the message $stat_failed;" \
     "commands passed $plain_done, refused by the message $plain_failed;" \
     "full report after the restore"
if [ -n "${early:-}" ]; then
  echo "soak: after 100 turns: RssAnon ${early%% *} kB, $(echo "$early" | cut -d' ' -f2) descriptors, VmRSS ${early##* } kB"
  echo "soak: at the end:      RssAnon ${late%% *} kB, $(echo "$late" | cut -d' ' -f2) descriptors, VmRSS ${late##* } kB"
  [ "${early% *}" = "${late% *}" ] || die "memory or descriptors grew: $early -> $late"
fi
[ $((stat_failed + plain_failed)) -gt 0 ] || die "the object never flapped during a turn"
echo "soak: passed"
