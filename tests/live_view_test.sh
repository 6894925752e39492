#!/usr/bin/env bash
# quillostat --live as a person sees it: in a tmux pane, the screen read back
# with capture-pane. The rows say what the stand-in's record holds (a
# hostile network name shown escaped, never played); the manager ends and
# the view says so; another one starts with a stronger signal and the view
# goes on with it, its signal line showing the weak past, the gap and the
# strong present; a resize keeps that history; q gives the shell's screen
# back with the cursor shown, and exit code 0. Then Ctrl+Z gives the terminal
# back and fg takes it again; Ctrl+C, SIGTERM and SIGHUP end the view as q
# does, and with 30 s between ticks a resize is drawn and each of them ends
# the view at once; a dumb terminal and a pipe are refused.
#
# Usage: live_view_test.sh SOURCE_DIR BUILD_DIR
# BUILD_DIR must hold built quillosim and quillostat; nothing is built here.
# Waits poll the screen; their limits are safety nets. It runs in a private
# /dev/shm; without tmux or one, it exits with 77 (a skip), except in CI.
set -euo pipefail
# shellcheck source=tests/shell_test_lib.sh
source "$(dirname "$0")/shell_test_lib.sh"
require_tools tmux pgrep
enter_private_shm "$@"
export LC_ALL=C

build_dir=$(cd "$2" && pwd)
patience=60

work=$(mktemp -d)
socket=$work/tmux.sock
sim_pid=
tmux_() { tmux -S "$socket" "$@"; }

stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=
}
finish() {
  tmux_ kill-server 2>/dev/null || true
  stop_sim
  rm -rf "$work"
}
trap finish EXIT

# The visible screen (no scrollback), and the whole history.
screen() { tmux_ capture-pane -p -t live; }
# fail and wait_for: tests/shell_test_lib.sh
on_screen() { screen | grep -q -- "$1"; }
row() { screen | grep -- "^$1" | head -n 1 | sed 's/ *$//'; }
# The signal's sparkline: the row under "Signal".
signal_line() { screen | grep -A1 '^Signal' | sed -n 2p; }
# signal_line_is REGEX: the line (trailing spaces aside) matches.
signal_line_is() { [[ "$(signal_line | sed 's/ *$//')" =~ $1 ]]; }
signal_width_is() { [ "$(signal_line | wc -c)" "$@" ]; }

# start_sim NAME PERCENT DBM: a stand-in with fixed fields.
start_sim() {
  "$build_dir/quillosim" --set "NetworkName=$1" --set "SignalPercent=$2" \
    --set "SignalDbm=$3" --set StatusMessage=Connected \
    --set "MiniMessage=Online (UMTS)" --set NetworkModeCode=2 \
    --set Plmn=26299 --set DownSpeed=21116 --set UpSpeed=7718 \
    --set OnlineTimeCurrent=3725 --set OfflineTime=11 \
    --set OnlineTimeTotal=8734 --set DataVolumeTotal=2315855 \
    >"$work/sim.out" 2>&1 &
  sim_pid=$!
  wait_for "the stand-in" grep -qs ready "$work/sim.out"
}

cat >"$work/tmux.conf" <<'EOF'
set -g status off
EOF
export TERM=xterm
# The build's programs are found on the PATH, so what is typed is as short as
# a person's line and its length does not depend on where the checkout lies:
# a line that ends exactly at the window's edge is joined to the next one by
# capture-pane -J.
tmux_ -f "$work/tmux.conf" new-session -d -s live -x 80 -y 24 \
  "env PS1='$ ' PATH=$(printf %q "$build_dir:$PATH") bash --norc --noprofile" </dev/null
wait_for "the shell's prompt" on_screen '^\$'
tmux_ send-keys -t live -l 'echo before the view'
tmux_ send-keys -t live Enter
wait_for "the shell's echo" on_screen '^before the view$'

# ---- A weak signal, and a network name that tries to drive the terminal:
# ESC [ 2 J would clear the screen, ESC ] 0 ; ... BEL set the window title.
start_sim $'Alpha\e[2J\e]0;owned\a' 10 -101
tmux_ send-keys -t live -l "quillostat --live 0.25; echo \"exit=\$?\""
tmux_ send-keys -t live Enter
wait_for "the live view" on_screen '^Quillo live view - every 0.25 s - q quits'
wait_for "the record's rows" on_screen '^Signal '
[ "$(row Status)" = "Status   Connected" ] || fail "status row: '$(row Status)'"
[ "$(row Network)" = 'Network  Alpha\x1b[2J\x1b]0;owned\x07  UMTS  PLMN 26299' ] ||
  fail "network row: '$(row Network)'"
[ "$(row Signal)" = "Signal   [####------------------------------------]  -101 dBm  10%" ] ||
  fail "signal row: '$(row Signal)'"
[ "$(row Down)" = "Down     21.116 kB/s       (line's top 21.116 kB/s)" ] ||
  fail "down row: '$(row Down)'"
[ "$(row 'Up ')" = "Up       7.718 kB/s        (line's top 7.718 kB/s)" ] ||
  fail "up row: '$(row 'Up ')'"
[ "$(row Online)" = "Online   1:02:05   offline 0:00:11   in all 8734 min" ] ||
  fail "online row: '$(row Online)'"
[ "$(row Data)" = "Data     2315855 kB in all" ] || fail "data row: '$(row Data)'"
# The title tmux shows is still the shell's, not the name's "owned".
[ "$(tmux_ display-message -p -t live '#{pane_title}')" != owned ] ||
  fail "the network name set the window's title"
# 10 %: the sparkline's second level ('.') fills in from the right.
wait_for "a weak signal line" signal_line_is '\.\.\.$'
echo "rows match the record; the hostile name is shown escaped"

# ---- The manager ends: the view says so plainly.
stop_sim
wait_for "the view to miss the manager" \
  on_screen '^Status   No connection manager; waiting for one to start'
on_screen '^Message  (Global\\QUILLO_IO: not there; QUILLO_IO: not there)' ||
  fail "no reason for the missing manager"
[ "$(row Signal)" = "Signal   -" ] || fail "a signal without a manager"
# Over two columns' time (a column per 2 s): at least one whole column
# without a manager, a gap in the lines.
sleep 5
echo "the manager's end is shown"

# ---- Another one starts, with a full signal: the view goes on with it.
start_sim Beta 100 -51
wait_for "the view to find the new manager" on_screen '^Network  Beta  UMTS'
wait_for "a strong signal line" signal_line_is '###$'
# Weak columns, then at least one blank, then strong ones, at the right edge.
weak_gap_strong='\.+ +[^ ]*#+ *$'
line=$(signal_line)
[[ "$line" =~ $weak_gap_strong ]] ||
  fail "the signal line does not show weak, gap, strong: '$line'"
echo "the view resumed with the new manager: '$line'"

# ---- A resize: the view follows the window, and keeps its history.
tmux_ resize-window -t live -x 60 -y 20
# 51 columns of sparkline, a column per 2 s.
wait_for "the narrower view" on_screen '^Lines    the last 0:01:42, a column per 2 s'
signal_width_is -eq 61 || fail "the signal line is not 60 wide"
narrow=$(signal_line)
[[ "$narrow" =~ $weak_gap_strong ]] ||
  fail "after the resize the line lost its history: '$narrow'"
[ "$(screen | wc -l)" -eq 20 ] || fail "the screen is not 20 rows"
tmux_ resize-window -t live -x 80 -y 24
wait_for "the wider view" on_screen '^Lines    the last 0:02:22, a column per 2 s'
signal_width_is -eq 81 || fail "the signal line is not 80 wide"
! on_screen '%.*%' || fail "a part of the narrow view is left over"
echo "resized to 60x20 and back; the line kept its history"
screen | sed 's/^/    | /' >"$work/shown.txt"

# ---- q: the shell's screen is back as it was, the cursor shown, exit 0.
tmux_ send-keys -t live q
wait_for "the view to end" on_screen '^exit=0$'
on_screen '^before the view$' || fail "the shell's screen was not restored"
! on_screen '^Quillo live view' || fail "the view is left on the screen"
[ "$(tmux_ display-message -p -t live '#{alternate_on}#{cursor_flag}')" = 01 ] ||
  fail "alternate screen or hidden cursor left behind"
echo "q: screen restored, cursor shown, exit 0"

# ---- Ctrl+C ends it the same way.
tmux_ send-keys -t live -l 'clear'
tmux_ send-keys -t live Enter
tmux_ send-keys -t live -l "quillostat --live"
tmux_ send-keys -t live Enter
wait_for "the live view again" on_screen '^Network  Beta'
# Ctrl+Z first: the shell's screen back while the view is stopped, the view
# back with fg.
tmux_ send-keys -t live C-z
wait_for "the shell after Ctrl+Z" on_screen 'Stopped'
[ "$(tmux_ display-message -p -t live '#{alternate_on}#{cursor_flag}')" = 01 ] ||
  fail "Ctrl+Z left the alternate screen or a hidden cursor"
tmux_ send-keys -t live -l fg
tmux_ send-keys -t live Enter
wait_for "the view after fg" on_screen '^Network  Beta'
[ "$(tmux_ display-message -p -t live '#{alternate_on}#{cursor_flag}')" = 10 ] ||
  fail "after fg the view is not on the alternate screen with the cursor hidden"
echo "Ctrl+Z and fg: the terminal given back and taken again"
tmux_ send-keys -t live C-c
wait_for "the view to end on Ctrl+C" on_screen '^\$ fg$'
# fg's status is the job's.
tmux_ send-keys -t live -l 'echo "exit=$?"'
tmux_ send-keys -t live Enter
wait_for "the view's exit code" on_screen '^exit=0$'
[ "$(tmux_ display-message -p -t live '#{alternate_on}#{cursor_flag}')" = 01 ] ||
  fail "Ctrl+C left the alternate screen or a hidden cursor"
echo "Ctrl+C: screen restored, exit 0"

# ---- SIGTERM and SIGHUP end it the same way.
shell_pid=$(tmux_ display-message -p -t live '#{pane_pid}')
for signal in TERM HUP; do
  tmux_ send-keys -t live -l 'clear'
  tmux_ send-keys -t live Enter
  tmux_ send-keys -t live -l "quillostat --live; echo \"exit=\$?\""
  tmux_ send-keys -t live Enter
  wait_for "the live view for SIG$signal" on_screen '^Network  Beta'
  view_pid=$(pgrep -P "$shell_pid" -x quillostat)
  kill -"$signal" "$view_pid"
  wait_for "the view to end on SIG$signal" on_screen '^exit=0$'
  [ "$(tmux_ display-message -p -t live '#{alternate_on}#{cursor_flag}')" = 01 ] ||
    fail "SIG$signal left the alternate screen or a hidden cursor"
  echo "SIG$signal: screen restored, exit 0"
done

# ---- Every 30 s: the view sleeps between its ticks, yet a resize is drawn
# and a stop request (Ctrl+C, SIGTERM, SIGHUP) is answered at once, not at the
# next tick. Each is asked of a view that has just drawn, so it is most of 30 s
# from its next tick; the short limit still allows for a slow, busy machine.
soon=5
# wait_soon WHAT COMMAND...: wait_for, with `soon` seconds as the patience.
wait_soon() {
  local patience=$soon
  wait_for "$1 (within ${soon} s, not at the 30 s tick)" "${@:2}"
}
# start_slow_view: the view every 30 s, its first screen drawn; its pid.
start_slow_view() {
  tmux_ send-keys -t live -l 'clear'
  tmux_ send-keys -t live Enter
  tmux_ send-keys -t live -l "quillostat --live 30; echo \"exit=\$?\""
  tmux_ send-keys -t live Enter
  wait_for "the view every 30 s" on_screen '^Quillo live view - every 30 s - q quits'
  wait_for "its rows" on_screen '^Network  Beta'
  view_pid=$(pgrep -P "$shell_pid" -x quillostat)
}
# ended_by WHAT: the view is gone soon, the shell's screen back, exit 0.
ended_by() {
  wait_soon "the 30 s view to end on $1" on_screen '^exit=0$'
  [ "$(tmux_ display-message -p -t live '#{alternate_on}#{cursor_flag}')" = 01 ] ||
    fail "$1 left the alternate screen or a hidden cursor"
  ! kill -0 "$view_pid" 2>/dev/null || fail "the view is still running after $1"
  echo "every 30 s, $1: ended at once, exit 0"
}

start_slow_view
# 71 columns of sparkline at 80 wide, 51 at 60, a column per 30 s.
[ "$(row Lines)" = "Lines    the last 0:35:30, a column per 30 s" ] ||
  fail "lines row at 80x24: '$(row Lines)'"
tmux_ resize-window -t live -x 60 -y 20
wait_soon "the narrower view" on_screen '^Lines    the last 0:25:30, a column per 30 s'
signal_width_is -eq 61 || fail "the signal line is not 60 wide"
[ "$(screen | wc -l)" -eq 20 ] || fail "the screen is not 20 rows"
tmux_ resize-window -t live -x 80 -y 24
wait_soon "the wider view" on_screen '^Lines    the last 0:35:30, a column per 30 s'
signal_width_is -eq 81 || fail "the signal line is not 80 wide"
echo "every 30 s: resized to 60x20 and back, each drawn at once"
tmux_ send-keys -t live C-c
ended_by Ctrl+C
for signal in TERM HUP; do
  start_slow_view
  kill -"$signal" "$view_pid"
  ended_by "SIG$signal"
done

# ---- Refused: a dumb terminal, and a pipe.
tmux_ send-keys -t live -l 'clear'
tmux_ send-keys -t live Enter
tmux_ send-keys -t live -l "TERM=dumb quillostat --live; echo \"exit=\$?\""
tmux_ send-keys -t live Enter
wait_for "the dumb terminal's refusal" on_screen '^exit=1$'
tmux_ capture-pane -p -J -t live | grep -qx \
  'quillostat: --live needs a terminal that can move its cursor (TERM is unset, empty or dumb)' ||
  fail "no reason for refusing a dumb terminal"
echo "TERM=dumb is refused with exit 1"
out=$("$build_dir/quillostat" --live 2>"$work/err2") && code=0 || code=$?
[ "$code" = 1 ] && [ -z "$out" ] || fail "--live into a pipe: exit $code"
grep -q '^quillostat: --live needs a terminal, and standard output is none$' \
  "$work/err2" || fail "no reason for refusing a pipe: $(cat "$work/err2")"
echo "a pipe is refused with exit 1"

echo "---- the view as captured (80x24):"
cat "$work/shown.txt"
