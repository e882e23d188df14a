#!/usr/bin/env bash
# Update passes through the real GTK dialog. One offers the release, takes "Install and reopen"
# from the keyboard, verifies the download and installs it over a stand-in AppImage. Then the
# tray's "Quit", once while "Update available" is up and once during a download that never
# ends: each time the process ends with status 0 and the stand-in stays as it was.
harness=$1 build=$2
here=$(dirname "$0")
source "$here/lib.sh"
source "$here/shell_lib.sh"
e2e_start_display
secrets="$build/dev-secrets"
site="$E2E_TMP/site"
mkdir -p "$site/desktop" "$site/stalled" "$E2E_TMP/keys"
minisign -G -W -f -p "$E2E_TMP/keys/k.pub" -s "$E2E_TMP/keys/k.sec" >/dev/null
printf '\177ELF new release' > "$site/release.AppImage"
minisign -S -s "$E2E_TMP/keys/k.sec" -m "$site/release.AppImage" -x "$E2E_TMP/keys/r.minisig" >/dev/null
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
stall_port=$(free_port)
signature=$(base64 -w0 "$E2E_TMP/keys/r.minisig")
cat > "$site/desktop/latest.json" <<JSON
{"version":"0.8.0","notes":"  Gapless everywhere.  ","url":"https://localhost:$port/release.AppImage","signature":"$signature"}
JSON
cat > "$site/stalled/latest.json" <<JSON
{"version":"0.8.0","url":"http://127.0.0.1:$stall_port/release.AppImage","signature":"$signature"}
JSON
(cd "$site" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$port" -cert "$secrets/localhost.pem" \
  -key "$secrets/localhost.key") >"$E2E_TMP/server.log" 2>&1 &
E2E_PIDS+=($!)
# A download that starts and never ends: a promised body of which only a little ever comes.
python3 - "$stall_port" "$E2E_TMP/download-started" >"$E2E_TMP/stall.log" 2>&1 <<'PY' &
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(4)
held = []
while True:
    conn, _ = server.accept()
    if not conn.recv(65536).startswith(b"GET "):
        conn.close()  # the readiness probe
        continue
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n\x7fELF partial")
    open(sys.argv[2], "w").close()
    held.append(conn)
PY
E2E_PIDS+=($!)
# A pass against a server that is not listening yet fails quietly and waits hours for the next,
# so both must listen before the harness starts; a busy machine may be slow to start them.
port_open() { (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
for p in $port $stall_port; do
  e2e_until 600 port_open "$p" ||
    { echo "FAIL: nothing listens on port $p"; cat "$E2E_TMP/server.log" "$E2E_TMP/stall.log"; exit 1; }
done

target="$E2E_TMP/app/Kelvo_Music.AppImage"
mkdir -p "$(dirname "$target")"
fail() { echo "FAIL: $*"; cat "$E2E_TMP/harness.out" "$E2E_TMP/harness.err" 2>/dev/null; exit 1; }
start_harness() {
  printf '\177ELF old release' > "$target"
  "$harness" "https://localhost:$port/$1/latest.json" "$secrets/root.pem" "$(base64 -w0 "$E2E_TMP/keys/k.pub")" \
    "$target" >"$E2E_TMP/harness.out" 2>"$E2E_TMP/harness.err" &
  pid=$!
  E2E_PIDS+=($pid)
}
harness_ended() { ! kill -0 "$pid" 2>/dev/null; }
# The tray's "Quit" while `$1` goes on: the harness ends with status 0, and the stand-in
# AppImage, its folder and the output are as before the pass. How long the end took is printed
# (the program's goal is 2 s), not asserted: a busy machine may take longer.
quit_during() {
  e2e_until 300 e2e_tray_menu_owner >/dev/null || fail "the tray menu is not on the bus"
  local asked clicked
  asked=$(date +%s%N)
  e2e_tray_click "Quit" || fail "cannot click Quit"
  clicked=$(date +%s%N)
  e2e_until 600 harness_ended || fail "Quit during $1: the process did not end"
  local click_ms=$(( (clicked - asked) / 1000000 )) took_ms=$(( ($(date +%s%N) - clicked) / 1000000 ))
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "Quit during $1 ended the process with $status"
  [ "$(cat "$target")" = "$(printf '\177ELF old release')" ] || fail "Quit during $1: the installed file changed"
  [ "$(ls -A "$(dirname "$target")")" = "$(basename "$target")" ] ||
    fail "Quit during $1: left behind: $(ls -A "$(dirname "$target")")"
  ! grep -q restarted "$E2E_TMP/harness.out" || fail "Quit during $1: restarted"
  echo "ok: Quit during $1 ends the process with 0 and installs nothing (the menu click took ${click_ms} ms, the end ${took_ms} ms after it)"
}

start_harness desktop
win=$(e2e_wait_window "Update available") || fail "no offer"
import -window "$win" "$build/e2e-artifacts/update-available.png" 2>/dev/null || true
xdotool windowfocus --sync "$win" key --clearmodifiers Return
wait "$pid" || fail "the pass ended with status $?"
grep -qx restarted "$E2E_TMP/harness.out" || fail "no restart"
[ "$(cat "$target")" = "$(printf '\177ELF new release')" ] || fail "the release was not installed"
echo "ok: installed and restarted"

start_harness desktop
e2e_wait_window "Update available" >/dev/null || fail "no offer before the Quit"
quit_during "the offer"

start_harness stalled
win=$(e2e_wait_window "Update available") || fail "no offer of the stalled download"
xdotool windowfocus --sync "$win" key --clearmodifiers Return
e2e_until 600 test -e "$E2E_TMP/download-started" || fail "the download did not start"
quit_during "a download"
