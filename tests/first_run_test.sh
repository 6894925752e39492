#!/usr/bin/env bash
# A newcomer's first run, as a person at a terminal does it: ./run.sh in a
# tmux pane, keys typed in, the screen read back. With no connection manager
# running, run.sh starts the stand-in (quillosim --live), for this user
# alone (mode 0600), and must take it down again after QUIT and after Ctrl+C,
# leaving no process and no shared memory object behind; after Ctrl+C the
# shell's next output starts on a line of its own.
#
# Usage: first_run_test.sh SOURCE_DIR BUILD_DIR
# BUILD_DIR must hold built quillou, quillosim and quillostat; nothing is built
# here.
# All waits poll the screen; their time limits are only safety nets.
# It runs in a private /dev/shm. Without tmux, or where a private /dev/shm
# cannot be made, it exits with 77 (a skip for CTest), except in CI
# (CI=true), where that is a failure.
set -euo pipefail
# shellcheck source=tests/shell_test_lib.sh
source "$(dirname "$0")/shell_test_lib.sh"
require_tools tmux
enter_private_shm "$@"
export LC_ALL=C

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
local_object=/dev/shm/QUILLO_IO
global_object='/dev/shm/Global\QUILLO_IO'
patience=60  # seconds per wait; a safety net, never a measure

work=$(mktemp -d)
socket=$work/tmux.sock
sim_pids=()

tmux_() { tmux -S "$socket" "$@"; }

finish() {
  tmux_ kill-server 2>/dev/null || true
  # Killing the server hangs up run.sh, which stops its stand-in; should that
  # ever fail, do not leave one running.
  for pid in "${sim_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap finish EXIT

screen() { tmux_ capture-pane -p -J -S - -t first; }

# fail and wait_for: tests/shell_test_lib.sh

prompt_lines() { screen | grep -c '^> ' || true; }
# The last line with text on it is quillou's prompt, waiting for input.
prompt_waiting() { [ "$(screen | grep -v '^ *$' | tail -n 1)" = "> " ]; }
prompts_at_least() { [ "$(prompt_lines)" -ge "$1" ] && prompt_waiting; }
# run.sh's exit codes as the pane's shell echoed them (after Ctrl+C the shell
# prints it behind the "^C").
exit_codes() { screen | grep -oE 'exit=[0-9]+$' || true; }
exit_lines_at_least() { [ "$(exit_codes | wc -l)" -ge "$1" ]; }

# Types LINE and Enter, then waits for quillou's next prompt.
type_line() {
  local before
  before=$(prompt_lines)
  tmux_ send-keys -t first -l "$1"
  tmux_ send-keys -t first Enter
  wait_for "the prompt after '$1'" prompts_at_least $((before + 1))
}

# The screen from the last STAT report on.
last_report() { screen | awk '/^Laenge der Struktur/ { block = "" }
                              { block = block $0 "\n" }
                              END { printf "%s", block }'; }
report_value() { last_report | sed -n "s/^$1 *: //p"; }

# STAT until the report's Meldung line reads STATE; a plain command is
# carried out a moment after quillou hands it over, so the first report may
# still show the state before.
stat_until_state() {
  local deadline=$((SECONDS + patience))
  for (( ; ; )); do
    type_line STAT
    [ "$(report_value Meldung)" = "$1" ] && return
    [ "$SECONDS" -lt "$deadline" ] ||
      fail "STAT never showed 'Meldung      : $1'"
    sleep 0.2
  done
}

no_object_left() { [ ! -e "$local_object" ] && [ ! -e "$global_object" ]; }

# Starts ./run.sh in the pane (the RUN-th time) and waits for its prompt;
# records the stand-in's process id from run.sh's note.
# With "no-echo", the command line does not echo run.sh's exit status.
start_run() {
  local run=$1 before echo_status='; echo "exit=$?"'
  [ "${2:-}" != no-echo ] || echo_status=
  before=$(prompt_lines)
  tmux_ send-keys -t first -l \
    "./run.sh$echo_status"
  tmux_ send-keys -t first Enter
  wait_for "quillou's prompt (run $run)" prompts_at_least $((before + 1))
  local pid
  pid=$(screen | sed -n 's/.*quillosim --live, pid \([0-9]*\).*/\1/p' |
        tail -n 1)
  [ -n "$pid" ] || fail "run.sh did not say that it started the stand-in"
  [ "$(screen | grep -c 'quillosim --live, pid')" -eq "$run" ] ||
    fail "run $run: no new note of a started stand-in"
  grep -q quillosim "/proc/$pid/cmdline" 2>/dev/null ||
    fail "process $pid is not a running quillosim"
  [ -e "$local_object" ] || fail "no $local_object while the stand-in runs"
  local mode
  mode=$(stat -c %a "$local_object")
  [ "$mode" = 600 ] ||
    fail "the stand-in's object has mode $mode: others may use it"
  sim_pids+=("$pid")
  current_sim=$pid
}

# After run.sh has ended: the stand-in and its object are gone.
check_cleaned_up() {
  ! kill -0 "$current_sim" 2>/dev/null ||
    fail "the stand-in (pid $current_sim) still runs after run.sh ended"
  no_object_left || fail "a shared memory object is left in /dev/shm"
}

no_object_left ||
  fail "an IO area exists already (another manager or a leftover in" \
       "/dev/shm); this test needs none"

cat >"$work/tmux.conf" <<'EOF'
set -g history-limit 50000
set -g status off
EOF
export TERM=${TERM:-xterm}
# The shell starts in the checkout with the build named in its environment,
# so the line typed is ./run.sh as a newcomer's, and its length does not
# depend on where the checkout lies (a line that ends exactly at the window's
# edge is joined to the next one by capture-pane -J).
tmux_ -f "$work/tmux.conf" new-session -d -s first -x 132 -y 50 \
  -c "$source_dir" \
  "env PS1='$ ' QUILLOU_BUILD_DIR=$(printf %q "$build_dir") bash --norc --noprofile" </dev/null

# ---- First run: a look around, then QUIT.
start_run 1
# The prompt stands before anything was typed (start_run waited for it).
screen | grep -q '^QuilloU ' || fail "no banner"
screen | grep -qx 'Access Mode: ALL' || fail "no 'Access Mode: ALL'"

# The statistics move: STAT again until the online time has changed.
type_line STAT
first_online=$(report_value 'Aktuelle Onlinezeit')
[[ "$first_online" =~ ^[0-9]+\ Sekunden$ ]] ||
  fail "no online time in the first report: '$first_online'"
deadline=$((SECONDS + patience))
until [ "$(report_value 'Aktuelle Onlinezeit')" != "$first_online" ]; do
  [ "$SECONDS" -lt "$deadline" ] ||
    fail "the online time stayed at '$first_online'"
  sleep 0.5
  type_line STAT
done
[ "$(report_value 'Laenge der Struktur')" = 984 ] ||
  fail "the report's record length is not 984"

type_line :help
screen | sed -n '/^> :help/,$p' | grep -q 'disconnect' ||
  fail "':help' printed no list of commands"

# The commands steer the connection; the reports show it.
type_line disconnect
stat_until_state Disconnected
[ "$(report_value Upspeed)" = "0 kBytes/s" ] ||
  fail "disconnected, yet the up speed is not 0"
type_line connect
stat_until_state Connected

tmux_ send-keys -t first -l QUIT
tmux_ send-keys -t first Enter
wait_for "run.sh to end after QUIT" exit_lines_at_least 1
[ "$(exit_codes | tail -n 1)" = "exit=0" ] ||
  fail "run.sh did not exit with 0 after QUIT"
check_cleaned_up
echo "QUIT: exit code 0, stand-in and object gone"

# ---- Second run: the user ends quillou with Ctrl+C. run.sh ends by SIGINT
# itself, so the shell drops the rest of the command line (the echo) and
# prints its prompt on a line of its own, right below the prompt line the
# terminal's ^C went on: nothing glued to it, no empty line between.
start_run 2 no-echo
tmux_ send-keys -t first C-c
shell_prompt_after_ctrl_c() {
  [ "$(screen | grep -v '^ *$' | tail -n 2 | head -n 1)" = "> ^C" ] &&
    [ "$(screen | tail -n 1)" = '$ ' ]
}
wait_for "the shell's prompt after Ctrl+C" shell_prompt_after_ctrl_c
screen | grep -A1 -x '> ^C' | tail -n 1 | grep -qx '\$ ' ||
  fail "the shell's prompt is not on the line right after '> ^C'"
tmux_ send-keys -t first -l 'echo "exit=$?"'
tmux_ send-keys -t first Enter
wait_for "the exit status after Ctrl+C" exit_lines_at_least 2
last_exit=$(exit_codes | tail -n 1)
[ "$last_exit" = "exit=130" ] ||
  fail "run.sh ended with '$last_exit' after Ctrl+C, not exit=130 (SIGINT)"
check_cleaned_up
echo "Ctrl+C: ended by SIGINT (130), the shell's prompt on a line of its" \
     "own, stand-in and object gone"

if [ -n "${FIRST_RUN_SCREEN:-}" ]; then screen >"$FIRST_RUN_SCREEN"; fi
echo "PASS"
