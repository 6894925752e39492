#!/usr/bin/env bash
# Makes sure the tools the builds and tests need are there, and installs the
# missing ones (Debian packages) when it can.
#   install-deps.sh native   what ./run.sh needs: cmake, a C++ compiler, make
#   install-deps.sh all [ROUTE]
#                            also GoogleTest, the Windows cross compilers,
#                            Wine, the locales the tests use and the test
#                            tools (for ./test.sh). ROUTE is how the Windows
#                            programs run here, as scripts/i386.sh probe says
#                            (asked when not given): "native" needs 32-bit
#                            Wine; "emulated" needs 64-bit Wine, the x86-64
#                            cross compiler, Wine's 32-bit builtins and
#                            qemu-i386.
#   install-deps.sh build    what ./test.sh's first stages need: "native",
#                            GoogleTest, clang and its fuzzer, clang-format,
#                            clang-tidy, and pytest, which lists the cases
#                            when a build is configured; ./test.sh installs
#                            the rest beside those stages
#
# It looks for the tools themselves, not for packages: a tool on the PATH is
# enough, however it got there. Only what is really missing is installed, and
# only as root with apt-get; otherwise it names what to install and fails.
set -euo pipefail

mode=${1:-all}
route=${2:-}
case "$mode" in
  native | build | all) ;;
  *)
    echo "usage: install-deps.sh [native | build | all [native|emulated]]" >&2
    exit 2
    ;;
esac
if [ "$mode" = all ] && [ -z "$route" ]; then
  route=$("$(dirname "$0")/i386.sh" probe)
fi
case "$route" in
  "" | native | emulated) ;;
  *)
    echo "install-deps: unknown route '$route' (native or emulated)" >&2
    exit 2
    ;;
esac

missing_tools=()
missing_packages=()
# need PACKAGE WHAT TEST...: PACKAGE provides WHAT; TEST decides whether it
# is there.
need() {
  local package=$1 what=$2
  shift 2
  "$@" >/dev/null 2>&1 && return 0
  missing_tools+=("$what")
  missing_packages+=("$package")
}
have() { command -v "$1"; }
have_file() { [ -e "$1" ]; }
have_any_file() {  # a glob that matches at least one file
  compgen -G "$1"
}
have_locale() { locale -a 2>/dev/null | grep -qix "$1"; }
have_cxx() { have g++ || have c++; }
# The cmake the presets need (version 6 presets: 3.25 or later).
have_cmake() {
  local version
  version=$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9.]*\).*/\1/p')
  [ -n "$version" ] &&
    printf '%s\n' 3.25 "$version" | sort -V -C
}

need cmake "cmake 3.25 or later" have_cmake
need g++ "a C++20 compiler (g++)" have_cxx
need make make have make
if [ "$mode" != native ]; then
  need googletest "GoogleTest sources (/usr/src/googletest)" \
    have_file /usr/src/googletest/CMakeLists.txt
  need clang clang++ have clang++
  need libclang-rt-14-dev "libFuzzer (libclang_rt.fuzzer)" have_any_file \
    '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
  need clang-tidy clang-tidy have clang-tidy
  need clang-format clang-format have clang-format
  need python3-pytest "pytest for /usr/bin/python3" /usr/bin/python3 -c "import pytest"
fi
if [ "$mode" = all ]; then
  need g++-mingw-w64-i686 i686-w64-mingw32-g++-win32 have i686-w64-mingw32-g++-win32
  need binutils-mingw-w64-i686 i686-w64-mingw32-windres \
    have i686-w64-mingw32-windres
  need wine wine have wine
  need wine64 "64-bit Wine (/usr/lib/wine/wine64)" have_file /usr/lib/wine/wine64
  # The 32-bit loader and builtins: run natively, or under emulation in a
  # 64-bit prefix.
  need wine32:i386 "32-bit Wine (/usr/lib/wine/wine)" have_file /usr/lib/wine/wine
  if [ "$route" = emulated ]; then
    need g++-mingw-w64-x86-64 x86_64-w64-mingw32-g++-win32 \
      have x86_64-w64-mingw32-g++-win32
    need qemu-user-static "qemu-i386 (/usr/bin/qemu-i386-static)" \
      have_file /usr/bin/qemu-i386-static
  fi
  need locales-all "the de_DE.UTF-8 locale" have_locale de_DE.utf8
  need file file have file
  need valgrind valgrind have valgrind
  need time /usr/bin/time have_file /usr/bin/time
  need tmux tmux have tmux
  need man-db man have man
  # The shells and jq that the documented pipelines run in (e2e); zsh too,
  # whose read-only special parameters (status, ...) POSIX shells lack.
  need dash dash have dash
  need zsh zsh have zsh
  need jq jq have jq
  # promtool checks quillostat's Prometheus output.
  need prometheus promtool have promtool
  # systemd-analyze verifies the installed units of the monitoring kit.
  need systemd systemd-analyze have systemd-analyze
fi
[ ${#missing_tools[@]} -eq 0 ] && exit 0

list() { local IFS=,; echo "$*" | sed 's/,/, /g'; }
echo "install-deps: missing: $(list "${missing_tools[@]}")" >&2
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    why="not running as root"
  else
    why="no apt-get on this system"
  fi
  echo "install-deps: cannot install them here ($why). On Debian, as root:" >&2
  case " ${missing_packages[*]} " in
    *:i386*) echo "  dpkg --add-architecture i386 && apt-get update" >&2 ;;
  esac
  echo "  apt-get install --no-install-recommends ${missing_packages[*]}" >&2
  echo "or install the same tools with your system's package manager." >&2
  exit 1
fi

echo "install-deps: installing ${missing_packages[*]}" >&2
case " ${missing_packages[*]} " in
  *:i386*) dpkg --add-architecture i386 ;;
esac
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing_packages[@]}" \
  </dev/null >/dev/null
