#!/usr/bin/env bash
# Builds QuilloU (native) if needed and runs it in the foreground.
#
# When no connection manager is running (no IO area under either name), it
# first starts the stand-in, `quillosim --live`, so a first run has something
# to show, and stops it again when quillou ends, however it ends (QUIT, end of
# input, Ctrl+C, a signal). When an IO area exists, it only runs quillou.
#
#   QUILLOU_BUILD_DIR   the build to use (default build/native, the preset's)
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh native

build=${QUILLOU_BUILD_DIR:-build/native}
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ -z "${QUILLOU_BUILD_DIR:-}" ]; then
    cmake --preset native >/dev/null
  else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake --build "$build" -j2 --target quillou quillosim >/dev/null

# The POSIX build's objects for "Global\QUILLO_IO" and "QUILLO_IO".
local_object=/dev/shm/QUILLO_IO
global_object='/dev/shm/Global\QUILLO_IO'
if [ -e "$local_object" ] || [ -e "$global_object" ]; then
  exec "$build/quillou" "$@"
fi

work=$(mktemp -d)
sim_pid=
# Stops the stand-in and waits until it is gone; it removes its object as it
# stops. Safe to run more than once.
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    for _ in $(seq 100); do  # up to 10 s, a safety net
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$sim_pid" 2>/dev/null; then
      kill -KILL "$sim_pid" 2>/dev/null || true
      rm -f "$local_object"  # it was not there before we started it
    fi
    sim_pid=
    if [ -s "$work/sim.err" ]; then
      echo "run.sh: the stand-in manager said:" >&2
      cat "$work/sim.err" >&2
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

# In a session of its own, so the terminal's Ctrl+C and hang-up reach quillou
# and this script, never the stand-in: it is stopped here, after quillou.
setsid "$build/quillosim" --live >"$work/sim.out" 2>"$work/sim.err" </dev/null &
sim_pid=$!
for _ in $(seq 100); do  # up to 10 s, a safety net
  grep -qx ready "$work/sim.out" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    sim_pid=
    echo "run.sh: the stand-in manager did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -qx ready "$work/sim.out"; then
  echo "run.sh: the stand-in manager did not get ready" >&2
  exit 1
fi
echo "run.sh: no connection manager was running; started the stand-in" \
     "(quillosim --live, pid $sim_pid) until QuilloU ends" >&2

status=0
"$build/quillou" "$@" || status=$?
exit "$status"
