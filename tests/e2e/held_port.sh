#!/usr/bin/env bash
# Another program listens on 127.0.0.1:17600: the program does not show its pages against it. It
# says so in a dialog and on standard error, sends that program nothing, and ends with a non-zero
# status; without a display it says so on standard error only, and ends the same way.
APP=$1
here=$(dirname "$0")
source "$here/lib.sh"
source "$here/shell_lib.sh"
e2e_start_desktop
expected="Kelvo Music could not start: 127.0.0.1:17600 is in use by another program"
fail() { echo "FAIL: $*"; echo "--- app.log"; cat "$E2E_TMP/app.log"; echo "--- holder.log"; cat "$E2E_TMP/holder.log"; exit 1; }

: >"$E2E_TMP/holder.log"
# The other program: accepts connections and notes each one and everything it receives.
python3 -u - "$E2E_TMP/holder.log" >"$E2E_TMP/holder.out" 2>&1 <<'PY' &
import socket, sys, threading
log = open(sys.argv[1], "a", buffering=1)
server = socket.socket()
# Connections of the tests before this one may linger in TIME_WAIT on the port; a listener still refuses the bind.
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 17600))
server.listen(16)
print("listening", flush=True)
def serve(conn):
    while data := conn.recv(65536):
        log.write(repr(data) + "\n")
while True:
    conn, peer = server.accept()
    log.write("connection from %s:%d\n" % peer)
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
E2E_PIDS+=($!)
e2e_until 300 grep -q listening "$E2E_TMP/holder.out" || fail "the other program did not listen: $(cat "$E2E_TMP/holder.out")"

e2e_start_app
dialog=$(e2e_wait_window "Kelvo Music") || fail "no dialog"
e2e_until 100 grep -qxF "$expected" "$E2E_TMP/app.log" || fail "standard error lacks the line"
eval "$(xdotool getwindowgeometry --shell "$dialog")"
[ "$WIDTH" != 1280 ] || fail "the main window was shown"
kill -0 "$APP_PID" || fail "the program ended before the dialog was answered"
python3 "$here/xclose.py" "$dialog"
for _ in $(seq 300); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP_PID" 2>/dev/null && fail "closing the dialog did not end the program"
status=0
wait "$APP_PID" || status=$?
[ "$status" = 101 ] || fail "the program ended with $status"
[ ! -s "$E2E_TMP/holder.log" ] || fail "the other program was sent something"
echo "ok: a dialog and the line on standard error, nothing sent to the holder, status 101"

# Without a display: the line and the status, no dialog to wait for.
status=0
DISPLAY= timeout 120 "$APP" >"$E2E_TMP/headless.log" 2>&1 || status=$?
grep -qxF "$expected" "$E2E_TMP/headless.log" || fail "no line without a display: $(cat "$E2E_TMP/headless.log")"
[ "$status" = 101 ] || fail "without a display the program ended with $status"
[ ! -s "$E2E_TMP/holder.log" ] || fail "the other program was sent something"
echo "ok: without a display the line on standard error and status 101"
