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
