#!/usr/bin/env bash
# Stamps an executable with the kind of package it goes into: deb, rpm or appimage.
#   scripts/stamp-package-kind.sh FILE KIND
set -euo pipefail
file=$1 kind=$2
case "$kind" in deb|rpm|appimage) ;; *) echo "unknown package kind: $kind" >&2; exit 2 ;; esac
marker='KELVO-PACKAGE-KIND:'
offset=$(grep -obUaP "$marker" "$file" | cut -d: -f1)
[ "$(printf '%s\n' "$offset" | grep -c .)" = 1 ] || { echo "$file: marker not found exactly once" >&2; exit 1; }
# Overwrite the 15 bytes of room after the marker: the kind, then NULs.
start=$((offset + ${#marker}))
{ printf '%s' "$kind"; head -c $((15 - ${#kind})) /dev/zero; } \
  | dd of="$file" bs=1 seek="$start" conv=notrunc status=none
