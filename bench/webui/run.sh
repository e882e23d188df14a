#!/usr/bin/env bash
# Runs the web application's benchmarks (derived stores, search, per-frame lyrics and visualiser work)
# with Vitest's bench mode.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top/webui"
exec npx vitest bench --run --no-file-parallelism --config "$top/bench/webui/vitest.bench.config.ts" "$@"
