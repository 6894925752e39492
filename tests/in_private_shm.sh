#!/usr/bin/env bash
# Runs COMMAND in a mount namespace of its own with an empty tmpfs on
# /dev/shm, so a test may use the IO area's real names without seeing or
# touching anyone else's objects (and nobody sees its own).
#
# Usage: in_private_shm.sh COMMAND [ARG]...
#
# Needs root (unshare --mount). Where that is not possible it exits with 77,
# which CTest reports as a skip, except in CI (CI=true), where it must work.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: in_private_shm.sh COMMAND [ARG]..." >&2; exit 2; }

# The same exit code for a missing tool in every test: skip locally, fail in
# CI, where every tool the tests need is installed.
skip_or_fail() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL (CI): $*" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null 2>&1; then
  skip_or_fail "a private /dev/shm needs root and unshare"
fi
exec unshare --mount --propagation private -- bash -c '
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 1
  exec "$@"' in_private_shm "$@"
