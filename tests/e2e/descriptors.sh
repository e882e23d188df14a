#!/usr/bin/env bash
# What the program's descriptors do beyond it: the web engine's helper processes hold none of
# them (the listening socket above all), and a start right after a kill -9, while those helpers
# of the killed instance still run, takes the control port and serves.
APP=$1
here=$(dirname "$0")
source "$here/lib.sh"
source "$here/shell_lib.sh"
e2e_start_desktop
fail() { echo "FAIL: $*"; echo "--- app.log"; cat "$E2E_TMP/app.log"; exit 1; }

# Started with nothing open but standard input, output and error, so whatever the helpers share
# with the program is the program's own.
start_bare() {
  python3 -c 'import os, sys; os.closerange(3, 65536); os.execv(sys.argv[1], sys.argv[1:])' "$APP" \
    >>"$E2E_TMP/app.log" 2>&1 &
  APP_PID=$!
  E2E_PIDS+=($APP_PID)
}
helpers_of() { pgrep -P "$1" -f 'WebKit(Web|Network)Process' | tr '\n' ' '; }
has_helpers() { [ -n "$(pgrep -P "$APP_PID" -f WebKitWebProcess)" ] && [ -n "$(pgrep -P "$APP_PID" -f WebKitNetworkProcess)" ]; }
owns_port() { ss -ltnpH "sport = :17600" | grep -q "pid=$APP_PID,"; }
only_owner() { [ "$(ss -ltnpH 'sport = :17600' | grep -o 'pid=[0-9]*' | sort -u)" = "pid=$APP_PID" ]; }
answers() {
  python3 -c 'import urllib.request as u; u.build_opener(u.ProxyHandler({})).open("http://127.0.0.1:17600/player/status", timeout=5)' \
    2>/dev/null
}

start_bare
e2e_wait_window "Kelvo Music" >/dev/null || fail "no main window"
e2e_until 600 has_helpers || fail "no web engine helpers: $(ps -o pid,args --ppid "$APP_PID")"
e2e_until 600 owns_port || fail "the program does not listen: $(ss -ltnpH 'sport = :17600')"
# The side windows' pages load after the main one; their helpers are looked at too.
e2e_until 300 e2e_window_of_size 420 128 >/dev/null || fail "no mini window"
sleep 2
shared=$(python3 "$here/shared_descriptors.py" "$APP_PID") || fail "the helpers hold the program's descriptors:"$'\n'"$shared"
[ -n "$shared" ] && echo "$shared"
only_owner || fail "others hold the control port: $(ss -ltnpH 'sport = :17600')"
echo "ok: the helpers $(helpers_of "$APP_PID")hold none of the program's descriptors; only it listens on 17600"

# kill -9, and a start at once while the killed instance's helpers still run. They are stopped
# first, so that they linger for as long as the new start takes, however quick their own end.
old=$APP_PID
old_helpers=$(helpers_of "$old")
for pid in $old_helpers; do E2E_PIDS+=($pid); done
kill -STOP $old_helpers
kill -9 "$old"
wait "$old" 2>/dev/null || true
start_bare
refused() { grep -q "could not start" "$E2E_TMP/app.log"; }
e2e_until 600 eval 'owns_port || refused' || fail "the new start does not listen: $(ss -ltnpH 'sport = :17600')"
refused && fail "the new start refused; the port's holders: $(ss -ltnpH 'sport = :17600')"
e2e_until 100 answers || fail "the new start does not answer"
lingering=0
for pid in $old_helpers; do kill -0 "$pid" 2>/dev/null && lingering=$((lingering + 1)); done
[ "$lingering" -gt 0 ] || fail "the killed instance's helpers were gone before the new start"
kill -CONT $old_helpers
kill -0 "$APP_PID" || fail "the new start ended"
echo "ok: a start right after kill -9, while $lingering of the killed instance's helpers still ran, listens and answers"
