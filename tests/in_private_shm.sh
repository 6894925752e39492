#!/usr/bin/env bash
# Runs COMMAND in a mount namespace of its own with an empty tmpfs on
# /dev/shm, so it may use the IO area's real names without seeing or touching
# anyone else's objects (and nobody sees its own).
#
# Usage: in_private_shm.sh COMMAND [ARG]...
#
# Needs root (unshare --mount). Where that is not possible it exits with 77,
# which CTest reports as a skip, except in CI (CI=true), where it fails.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: in_private_shm.sh COMMAND [ARG]..." >&2; exit 2; }
# shellcheck source=tests/shell_test_lib.sh
source "$(dirname "$0")/shell_test_lib.sh"
enter_private_shm "$@"
exec "$@"
