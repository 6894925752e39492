#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, when any is missing.
#   install-deps.sh native   what the native build needs (for ./run.sh)
#   install-deps.sh all      also the Windows cross compilers, Wine and the
#                            locales the tests use (for ./test.sh)
set -euo pipefail

want=(cmake g++ make)
if [ "${1:-all}" = all ]; then
  want+=(googletest g++-mingw-w64-i686 g++-mingw-w64-x86-64
         binutils-mingw-w64-i686 wine wine64 wine32:i386 locales-all file
         clang libclang-rt-14-dev clang-tidy clang-format valgrind time
         tmux man-db python3-pytest)
fi

missing=()
for package in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
case " ${missing[*]} " in
  *:i386*) dpkg --add-architecture i386 ;;
esac
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
