#!/usr/bin/env bash
# A page of another origin against the real control server, and the desk widget beside it.
harness=$1 webui=$2
source "$(dirname "$0")/lib.sh"
report="$E2E_TMP/report.txt"
coproc SERVER { exec "$harness" 0 "$report"; }
E2E_PIDS+=($SERVER_PID)
read -r -t 20 word port <&"${SERVER[0]}" || { echo "the control server did not start"; exit 1; }
[ "$word" = listening ] || exit 1
node "$(dirname "$0")/foreign_page.mjs" "http://127.0.0.1:$port" "$report" "$webui"
