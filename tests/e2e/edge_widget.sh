#!/usr/bin/env bash
# The desk-widget page in Chromium against the real control server.
harness=$1 webui=$2 artifacts=$3
source "$(dirname "$0")/lib.sh"
mkdir -p "$artifacts"
coproc SERVER { exec "$harness" 0; }
E2E_PIDS+=($SERVER_PID)
read -r -t 20 word port <&"${SERVER[0]}" || { echo "the control server did not start"; exit 1; }
[ "$word" = listening ] || exit 1
cd "$webui" && node e2e/edge-widget.mjs "http://127.0.0.1:$port" "$artifacts"
