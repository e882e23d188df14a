#!/usr/bin/env bash
# Signing out on the desktop road: the built page against the real control server on its fixed
# port and devhub as the hub on the hub's fixed port 8443 (`signout.mjs` says what is checked).
#   signout.sh HARNESS DEVHUB LIBRARY_DIR WEBUI_DIR
harness=$1 devhub=$2 library=$3 webui=$4
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/shell_lib.sh"
# Another run on this machine (not under this ctest's resource locks) may hold the fixed ports for
# a while; wait for them rather than talk to its processes.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
e2e_until 1200 port_free 8443 || { echo "port 8443 stays taken"; exit 1; }
"$devhub" --port 8443 --http-port 0 --data "$E2E_TMP/devhub" --library "$library" >"$E2E_TMP/devhub.log" 2>&1 &
E2E_PIDS+=($!)
e2e_until 1200 grep -q 'devhub: ready' "$E2E_TMP/devhub.log" || { echo "devhub did not start"; cat "$E2E_TMP/devhub.log"; exit 1; }
hub_http=http://127.0.0.1:$(sed -n 's/^devhub: ready https=[0-9]* http=\([0-9]*\).*/\1/p' "$E2E_TMP/devhub.log")
token=$(sed -n 's/.*device token "\(.*\)".*/\1/p' "$E2E_TMP/devhub.log")
[ -n "$token" ] || { echo "devhub printed no device token"; exit 1; }

e2e_until 1200 port_free 17600 || { echo "port 17600 stays taken"; exit 1; }
report="$E2E_TMP/report.txt"
: >"$report"
coproc SERVER { exec "$harness" 17600 "$report"; }
E2E_PIDS+=($SERVER_PID)
read -r -t 20 word _ <&"${SERVER[0]}" || { echo "the control server did not start"; exit 1; }
[ "$word" = listening ] || exit 1
node "$(dirname "$0")/signout.mjs" "$report" "$webui" "$token" "$hub_http"
