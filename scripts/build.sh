#!/usr/bin/env bash
# Configures and builds into build/ (or $KELVO_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$top/build}
# Compiler cache hits across clones of the repository.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
[ -d "$top/webui/node_modules" ] || (cd "$top/webui" && npm ci --no-audit --no-fund --loglevel=error)
cmake -S "$top" -B "$build" -G Ninja "$@"
cmake --build "$build" --parallel "${KELVO_JOBS:-$(nproc)}"
