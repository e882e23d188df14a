#!/usr/bin/env bash
# The web application's benchmarks:
#   bench/webui/run.sh [VITEST ARGS]      derived stores, search, per-frame lyrics and
#                                         visualiser work (Vitest bench mode)
#   bench/webui/run.sh size [--by-source] built script + stylesheet against 200,000 bytes
#   bench/webui/run.sh songs [RUNS]       first render of the Songs tab, 2,000 rows, in
#                                         headless Chromium (/usr/bin/chromium or $CHROMIUM)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top/webui"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
case "${1:-}" in
  size)
    shift
    exec node "$top/bench/webui/bundle-size.mjs" "$@" ;;
  songs)
    shift
    npm run build --silent >/dev/null
    exec node "$top/bench/webui/songs-render.mjs" "$@" ;;
  *)
    exec npx vitest bench --run --no-file-parallelism --config "$top/bench/webui/vitest.bench.config.ts" "$@" ;;
esac
