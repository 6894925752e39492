# Helpers for the shell tests; sourced, not run.
#
#   skip_or_fail MESSAGE...   a tool the test needs is missing: exit 77, which
#                             CTest reports as a skip (SKIP_RETURN_CODE 77),
#                             or, in CI (CI=true), where every tool the tests
#                             need is installed, fail with exit 1
#   require_tools TOOL...     skip_or_fail unless every TOOL is on the PATH
#   enter_private_shm "$@"    re-runs the calling script in a mount namespace
#                             of its own with an empty tmpfs on /dev/shm (once;
#                             a no-op inside), so it may use the IO area's real
#                             names without touching anyone else's objects
#                             (scripts/private_shm.sh; as root only, since
#                             these tests act as other users or mount more)
#
# For a test that watches a program's screen; it defines screen (prints what
# the screen shows) and patience (seconds a wait may take: a safety net, never
# a measure):
#   fail MESSAGE...           says what failed, shows the screen, exit 1
#   wait_for WHAT COMMAND...  polls until COMMAND succeeds; fail when the
#                             patience runs out
# A test that counts its failures instead defines its own after sourcing this.

skip_or_fail() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL (in CI every tool must be there): $*" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip_or_fail "$tool is not installed"
  done
}

enter_private_shm() {
  # shellcheck source=scripts/private_shm.sh
  source "$(dirname "${BASH_SOURCE[0]}")/../scripts/private_shm.sh"
  private_shm_enter --real-root bash "$0" "$@" ||
    skip_or_fail "a private /dev/shm for this test needs root and unshare"
}

fail() {
  echo "FAIL: $*" >&2
  echo "---- the screen:" >&2
  screen >&2 || true
  echo "----" >&2
  exit 1
}

wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + patience))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
    sleep 0.1
  done
}
