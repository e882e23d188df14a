#!/usr/bin/env bash
# Runs the program: installs what is missing, builds, and starts kelvo-desktop.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
[ -x "$top/build/bin/kelvo-desktop" ] && [ -f "$top/build/build.ninja" ] \
  && cmake --build "$top/build" --parallel "$(nproc)" \
  || "$top/scripts/build.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
exec "$top/build/bin/kelvo-desktop"
