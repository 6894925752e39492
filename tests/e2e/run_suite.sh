#!/usr/bin/env bash
# Runs end-to-end cases of one build in a private environment, so that no case
# can meet, change or remove a manager it did not start, nor disturb a user's
# running one:
#   - a mount namespace with a /dev/shm of its own (as root `unshare --mount`;
#     otherwise a user namespace that maps the user to root, where cases that
#     must act as another user report a skip);
#   - for a Windows build, the WINEPREFIX of the run (tests/e2e/wine.sh starts
#     its wineserver once, before the cases).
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
if ! "$python" -c 'import pytest' 2>/dev/null; then
  echo "run_suite.sh: $python has no pytest (Debian: apt-get install python3-pytest)" >&2
  exit 77
fi

if [ "$target" != native ]; then
  export WINEPREFIX="$build/e2e-wineprefix" WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
fi

if [ "${QUILLOU_E2E_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    namespace=(unshare --mount --propagation private)
    export QUILLOU_E2E_REAL_ROOT=1
  else
    namespace=(unshare --user --map-root-user --mount --propagation private)
    export QUILLOU_E2E_REAL_ROOT=0
  fi
  export QUILLOU_E2E_INSIDE=1
  exec "${namespace[@]}" "$0" "$target" "$build" "$@"
fi

# Inside: an empty /dev/shm, and a mark the suite checks before any case runs.
mount -t tmpfs -o mode=1777 quillou-e2e /dev/shm
export QUILLOU_E2E_PRIVATE=$$
touch "/dev/shm/.quillou-e2e-$QUILLOU_E2E_PRIVATE"

export PYTHONDONTWRITEBYTECODE=1
cd "$here"
# With no case named, every case of the suite.
exec "$python" -m pytest -p no:cacheprovider -q -rs --target "$target" \
  --build-dir "$build" "${@:-.}"
