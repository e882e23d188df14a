#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers, and runs every test. Exit status: ctest's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" -DKELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "${KELVO_BUILD_DIR:-$top/build}"
ctest --output-on-failure --parallel "$(nproc)" "$@"
