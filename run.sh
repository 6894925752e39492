#!/usr/bin/env bash
# Builds QuilloU (native) if needed and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh native
if [ ! -f build/native/CMakeCache.txt ]; then
  cmake --preset native >/dev/null
fi
cmake --build --preset native --target quillou >/dev/null
exec build/native/quillou "$@"
