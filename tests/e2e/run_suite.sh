#!/usr/bin/env bash
# Runs end-to-end cases of one build in a private environment, so that no case
# can meet, change or remove a manager it did not start, nor disturb a user's
# running one:
#   - a mount namespace with a /dev/shm of its own (as root `unshare --mount`;
#     otherwise a user namespace that maps the user to root, where cases that
#     must act as another user report a skip);
#   - for a Windows build, the WINEPREFIX of a Wine lane that no other run
#     holds meanwhile (tests/e2e/wine.sh starts each lane's wineserver once,
#     before the cases).
#
# Usage: run_suite.sh TARGET BUILD_DIR [pytest arguments, cases as
#        test_file.py::test_name...]
#   TARGET is native, win32 or win64. The exit code is pytest's, but 77 when
#   every selected case was skipped (CTest's SKIP_RETURN_CODE).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=$1 build=$(cd "$2" && pwd)
shift 2

python=${QUILLOU_PYTHON:-/usr/bin/python3}
# Asks whether pytest is there without importing it: every CTest entry runs
# this script (twice, once on each side of the namespace), and an import
# would cost each a quarter of a second.
if ! "$python" -c 'import importlib.util, sys
sys.exit(importlib.util.find_spec("pytest") is None)' 2>/dev/null; then
  echo "run_suite.sh: $python has no pytest (Debian: apt-get install python3-pytest)" >&2
  exit 77
fi

# shellcheck source=scripts/wine_env.sh
source "$here/../../scripts/wine_env.sh"
if [ "$target" != native ]; then
  if [ -z "${QUILLOU_E2E_LANE:-}" ]; then
    # A Windows run takes a Wine lane that no other run holds (tests/e2e/
    # wine.sh starts their wineservers), waiting for one if need be: flock
    # holds the lane's lock while this script runs again in it, and -o keeps
    # the lock's descriptor out of the case's programs.
    mapfile -t lanes < <(e2e_wine_lanes "$build")
    while :; do
      for lane in "${lanes[@]}"; do
        mkdir -p "$lane"
        status=0
        QUILLOU_E2E_LANE=$lane flock -n -o -E 75 "$lane/lock" \
          "$0" "$target" "$build" "$@" || status=$?
        [ "$status" -eq 75 ] || exit "$status"
      done
      sleep 0.2
    done
  fi
  e2e_wine_env "$QUILLOU_E2E_LANE"
fi

# Outside: enter the namespace (scripts/private_shm.sh). Wine refuses a prefix
# that a user namespace shows under another owner, so an ordinary user's
# Windows run stays outside: its sections live in the run's own wineserver,
# /dev/shm plays no part.
# shellcheck source=scripts/private_shm.sh
source "$here/../../scripts/private_shm.sh"
if [ "$(id -u)" -eq 0 ] || [ "$target" = native ]; then
  private_shm_enter "$0" "$target" "$build" "$@" || {
    echo "run_suite.sh: the suite needs a /dev/shm of its own" >&2
    exit 1
  }
fi

# Inside: an empty /dev/shm, and a mark the suite checks before any case runs.
export QUILLOU_E2E_PRIVATE=$$
if private_shm_inside; then
  export QUILLOU_E2E_NAMESPACE=1 QUILLOU_E2E_REAL_ROOT=$QUILLOU_PRIVATE_SHM_REAL_ROOT
  touch "/dev/shm/.quillou-e2e-$QUILLOU_E2E_PRIVATE"
else
  export QUILLOU_E2E_NAMESPACE=0 QUILLOU_E2E_REAL_ROOT=0
fi

# pytest's own temporary files, in a place of this run's (the user namespace
# would not own pytest's shared default).
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillou-e2e.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export PYTHONDONTWRITEBYTECODE=1
cd "$here"
# With no case named, every case of the suite.
status=0
"$python" -m pytest -p no:cacheprovider -q -rs --basetemp "$scratch/pytest" \
  --target "$target" --build-dir "$build" "${@:-.}" || status=$?
exit "$status"
