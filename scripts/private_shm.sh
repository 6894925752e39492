# shellcheck shell=bash
# A private /dev/shm for scripts that start quillou or quillosim; sourced, not
# run. The IO area's names are fixed, so such a script must never meet, change
# or remove a manager it did not start, nor let a user's running one see its
# commands: it runs again in a mount namespace of its own whose /dev/shm is an
# empty tmpfs, and nobody outside sees what it creates there.
#
#   private_shm_enter [--real-root] COMMAND [ARG]...
#       Outside: runs COMMAND (normally bash "$0" "$@", the calling script
#       again) in such a namespace, in place of the caller (exec). As root a
#       mount namespace does; otherwise a user namespace that maps the user to
#       root comes with it, and inside, the command is root of that namespace
#       only: it cannot act as another user, and Wine refuses to run there
#       (its server directory in /tmp then belongs to someone else).
#       --real-root: only as the machine's root (not a user namespace's);
#       anyone else gets no namespace.
#       Inside (in the process it started there, the script run again):
#       returns 0 at once, so a script may call it first thing. A program
#       that the script starts and that calls it gets a namespace of its own
#       again, as nested as need be.
#       Returns 1 with a message on standard error when no namespace can be
#       made here; the caller decides whether that skips or fails.
#   private_shm_inside
#       True in the process that private_shm_enter started in its namespace.
#
# There, QUILLOU_PRIVATE_SHM holds that process's id and mount namespace (so
# a copy of it that leaks into any other process means nothing there), and
# QUILLOU_PRIVATE_SHM_REAL_ROOT is 1 when the namespace was made by the
# machine's root, 0 when in a user namespace. Nothing is added to the private
# /dev/shm: it starts empty.

private_shm_inside() {
  [ "${QUILLOU_PRIVATE_SHM:-}" = "$$ $(readlink /proc/$$/ns/mnt)" ]
}

private_shm_enter() {
  local real_root_only=no
  if [ "${1:-}" = --real-root ]; then
    real_root_only=yes
    shift
  fi
  private_shm_inside && return 0
  if ! command -v unshare >/dev/null 2>&1; then
    echo "private_shm: unshare is not installed (Debian: util-linux)" >&2
    return 1
  fi
  local how=(--mount --propagation private) real_root=0
  # Root of the machine, not of a user namespace: only that one may act as
  # any other user.
  if [ "$(id -u)" -eq 0 ] &&
     [ "$(awk 'NR == 1 { print $1, $2, $3 }' /proc/self/uid_map)" = "0 0 4294967295" ]; then
    real_root=1
  fi
  if [ "$real_root_only" = yes ] && [ "$real_root" -ne 1 ]; then
    echo "private_shm: a private /dev/shm for this needs root" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    how=(--user --map-root-user "${how[@]}")
  fi
  if ! unshare "${how[@]}" true 2>/dev/null; then
    echo "private_shm: cannot make a mount namespace here (unshare ${how[*]})" >&2
    return 1
  fi
  export QUILLOU_PRIVATE_SHM_REAL_ROOT=$real_root
  exec unshare "${how[@]}" -- bash -c '
    mount -t tmpfs -o mode=1777 quillou-private /dev/shm || exit 1
    QUILLOU_PRIVATE_SHM="$$ $(readlink /proc/$$/ns/mnt)" || exit 1
    export QUILLOU_PRIVATE_SHM
    exec "$@"' private_shm "$@"
}
