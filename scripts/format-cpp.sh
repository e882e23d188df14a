#!/usr/bin/env bash
# The C++ sources as .clang-format writes them, with the clang-format the tree was formatted with.
#   scripts/format-cpp.sh          rewrites the files in place
#   scripts/format-cpp.sh --check  changes nothing, lists every difference and fails on one (CI)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${CLANG_FORMAT:-clang-format-14}
command -v "$tool" >/dev/null || { echo "$tool not found (Debian package clang-format-14)" >&2; exit 1; }
cd "$top"
mapfile -d '' files < <(find bench config devhub player server shell tests \
  -type d \( -name node_modules -o -name 'build*' \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
if [ "${1:-}" = --check ]; then
  exec "$tool" --dry-run --Werror "${files[@]}"
fi
exec "$tool" -i "${files[@]}"
