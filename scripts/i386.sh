#!/usr/bin/env bash
# How 32-bit x86 (i386) Linux programs run on this machine, and a way to run
# them where the kernel refuses them. 32-bit Wine is such a program, so this
# decides how the shipped 32-bit Windows programs can be tested here.
#
#   i386.sh probe
#     Prints "native" when the kernel runs i386 programs itself, "emulated"
#     when it refuses them (a kernel without IA-32 emulation) or when the
#     machine already hands them to qemu through binfmt_misc. Needs nothing
#     installed: it runs a tiny i386 program written here.
#   i386.sh emulate COMMAND [ARGS...]
#     Runs COMMAND in a user and mount namespace of its own whose private
#     binfmt_misc instance sends every i386 program to qemu-i386 (see "Which
#     qemu-i386" below). Nothing outside the namespace changes: the
#     machine's own binfmt_misc entries, if any, stay as they were. Inside,
#     the caller is root of the namespace (as root: still root; otherwise the
#     user mapped to root), with /dev/shm and everything else as outside.
#   i386.sh emulate --before SETUP COMMAND [ARGS...]
#     The same, running the shell command SETUP in the namespace before the
#     entry is registered (while i386 programs still fail there).
set -euo pipefail

# ---- Which qemu-i386 -----------------------------------------------------------
# qemu-i386 7.2 (Debian 12's) does not honour MAP_FIXED_NOREPLACE, and 32-bit
# Wine's reservation of its address space then takes about 130,000 mmap calls,
# each scanning qemu's table of guest pages: about a minute of CPU for every
# start of a 32-bit program. qemu-i386 10.0 starts the same program in under
# two seconds (versions between were not measured). Where the system's is
# older, emulate runs the one from Debian's backports of this release, which
# apt-get downloads once into build/tools/ with a configuration of its own
# (its lists, cache and sources there; signatures checked against Debian's
# archive keyring), so the system's packages and sources stay as they are.
# Where that cannot be had, the system's runs, only slower.
system_qemu=/usr/bin/qemu-i386-static
tools=${QUILLOU_TOOLS:-$(cd "$(dirname "$0")/.." && pwd)/build/tools}
fetched_qemu=$tools/qemu-i386

# new_enough QEMU: whether QEMU is qemu-i386 10.0 or later.
new_enough() {
  local version
  version=$("$1" --version 2>/dev/null |
    sed -n '1s/^qemu-i386 version \([0-9.]*\).*/\1/p')
  [ -n "$version" ] && printf '%s\n' 10.0 "$version" | sort -V -C
}

# fetch_qemu: puts the backports' qemu-i386 at $fetched_qemu; false, having
# said why, when it cannot.
fetch_qemu() {
  local codename dir keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  if [ -z "$codename" ] || [ ! -f "$keyring" ] ||
    ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    echo "i386.sh: no Debian release with apt-get here to take a newer qemu-i386 from" >&2
    return 1
  fi
  mkdir -p "$tools"
  dir=$(mktemp -d "$tools/.fetch.XXXXXX")
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/parts"
  echo "deb [signed-by=$keyring] http://deb.debian.org/debian $codename-backports main" \
    >"$dir/sources.list"
  local apt=(apt-get -qq -o Dir::Etc::SourceList="$dir/sources.list"
    -o Dir::Etc::SourceParts="$dir/parts" -o Dir::State::Lists="$dir/lists"
    -o Dir::Cache="$dir/cache" -o APT::Sandbox::User="$(id -un)")
  if "${apt[@]}" update </dev/null >"$dir/log" 2>&1 &&
    (cd "$dir" && "${apt[@]}" download "qemu-user/$codename-backports") \
      </dev/null >>"$dir/log" 2>&1 &&
    dpkg-deb -x "$dir"/qemu-user_*.deb "$dir/package" &&
    new_enough "$dir/package/usr/bin/qemu-i386"; then
    mv "$dir/package/usr/bin/qemu-i386" "$fetched_qemu"
    rm -rf "$dir"
    return 0
  fi
  echo "i386.sh: could not take qemu-i386 10 or later from $codename-backports:" >&2
  sed 's/^/  /' "$dir/log" >&2
  rm -rf "$dir"
  return 1
}

# pick_qemu: prints the qemu-i386 that emulate registers.
pick_qemu() {
  if new_enough "$system_qemu"; then
    echo "$system_qemu"
  elif new_enough "$fetched_qemu" || fetch_qemu; then
    echo "$fetched_qemu"
  else
    echo "i386.sh: $system_qemu runs instead, about a minute per 32-bit start" >&2
    echo "$system_qemu"
  fi
}
# ---- end of which qemu-i386 ------------------------------------------------------

# A complete i386 ELF executable of 93 bytes: one program header loading the
# file at 0x08048000, and at its entry "mov eax, 1; xor ebx, ebx; int 0x80",
# the exit(0) system call.
write_probe() {
  printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000'
  printf '\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000'
  printf '\000\000\000\000\000\000\000\000\064\000\040\000\001\000\000\000'
  printf '\000\000\000\000'
  printf '\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010'
  printf '\135\000\000\000\135\000\000\000\005\000\000\000\000\020\000\000'
  printf '\270\001\000\000\000\061\333\315\200'
}

# An enabled binfmt_misc entry of the machine that hands i386 programs to
# qemu makes them run, but at a fraction of the speed: that is emulation too.
machine_emulates_i386() {
  local entry
  for entry in /proc/sys/fs/binfmt_misc/*; do
    [ -f "$entry" ] || continue
    grep -qx enabled "$entry" 2>/dev/null || continue
    grep -q '^interpreter .*qemu-i386' "$entry" 2>/dev/null && return 0
  done
  return 1
}

probe() {
  local dir status=0
  # Not in /tmp, which may be mounted noexec.
  dir=$(mktemp -d "$(cd "$(dirname "$0")/.." && pwd)/.i386-probe.XXXXXX")
  write_probe >"$dir/probe"
  chmod +x "$dir/probe"
  "$dir/probe" 2>/dev/null || status=$?
  rm -rf "$dir"
  if [ "$status" -eq 0 ] && ! machine_emulates_i386; then
    echo native
  else
    echo emulated
  fi
}

# The entry, as the kernel's binfmt_misc documentation spells it: an i386
# ELF executable (class 32-bit, little-endian, type EXEC or DYN, machine 3).
# F: the kernel opens the interpreter now, so it works in any mount
# namespace and for any program path.
entry() {
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$1"':F'
}

emulate() {
  local before=:
  if [ "${1:-}" = --before ]; then
    before=$2
    shift 2
  fi
  [ $# -gt 0 ] || { echo "usage: i386.sh emulate [--before SETUP] COMMAND..." >&2; exit 2; }
  local qemu
  qemu=$(pick_qemu)
  [ -x "$qemu" ] || {
    echo "i386.sh: $qemu is missing (Debian: apt-get install qemu-user-static)" >&2
    exit 1
  }
  # The namespace's own binfmt_misc instance starts empty; only what is
  # registered here is in it.
  exec unshare --user --map-root-user --mount --propagation private sh -c '
    mount -t binfmt_misc quillou-binfmt /proc/sys/fs/binfmt_misc || exit 1
    eval "$1" || exit 1
    printf "%s" "$2" >/proc/sys/fs/binfmt_misc/register || exit 1
    shift 2
    exec "$@"' sh "$before" "$(entry "$qemu")" "$@"
}

case "${1:-}" in
  probe) probe ;;
  emulate) shift; emulate "$@" ;;
  *)
    echo "usage: i386.sh probe | i386.sh emulate [--before SETUP] COMMAND..." >&2
    exit 2
    ;;
esac
