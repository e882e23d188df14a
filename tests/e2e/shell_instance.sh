#!/usr/bin/env bash
# One running instance: a second start hands over and exits 0 without a window, bringing "main"
# back; closing a window hides it; the start-at-login entry has its exact bytes; the media
# controls' Raise shows "main"; the tray's "Quit" ends the program with 0; without a session
# bus the program still runs.
APP=$1
artifacts=${2:-/tmp}
here=$(dirname "$0")
source "$here/lib.sh"
source "$here/shell_lib.sh"
mkdir -p "$artifacts"
e2e_start_desktop
fail() { echo "FAIL: $*"; echo "--- app.log"; cat "$E2E_TMP/app.log"; exit 1; }

e2e_start_app
main=$(e2e_wait_window "Kelvo Music") || fail "no main window"
toast=$(e2e_until 300 e2e_window_of_size 380 96) || fail "no toast window"
mini=$(e2e_until 300 e2e_window_of_size 420 128) || fail "no mini window"
e2e_is_unmapped "$toast" || fail "the toast is shown at start"
e2e_is_unmapped "$mini" || fail "the mini window is shown at start"
echo "ok: main $main visible, toast $toast and mini $mini exist hidden"

# Start at login: the exact bytes, no newline at the end; rewritten at every launch.
entry="$HOME/.config/autostart/Kelvo Music.desktop"
e2e_until 100 test -f "$entry" || fail "no start-at-login entry"
printf '[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kelvo Music\nComment=Kelvo Musicstartup script\nExec=%s \nStartupNotify=false\nTerminal=false' \
  "$(readlink -f "$APP")" >"$E2E_TMP/expected.desktop"
cmp "$entry" "$E2E_TMP/expected.desktop" || fail "start-at-login entry differs: $(od -c "$entry" | tail -4)"
echo "ok: start-at-login entry has the exact bytes"

# Closing hides: the window manager's close request leaves the process and the window.
python3 "$here/xclose.py" "$main"
e2e_until 100 e2e_is_unmapped "$main" || fail "closing did not hide main"
kill -0 "$APP_PID" || fail "closing main ended the program"
echo "ok: closing main hides it"

# A second start: exit status 0, no window of its own, and "main" comes back with the focus.
before=$(xdotool search --name '^Kelvo Music$' | sort | tr '\n' ' ')
rm -f "$entry"
timeout 60 "$APP" >"$E2E_TMP/second.log" 2>&1
status=$?
[ "$status" = 0 ] || fail "second start exited with $status: $(cat "$E2E_TMP/second.log")"
e2e_until 100 e2e_is_viewable "$main" || fail "main not shown after a second start"
e2e_until 200 e2e_is_active "$main" || fail "main not focused after a second start"
after=$(xdotool search --name '^Kelvo Music$' | sort | tr '\n' ' ')
[ "$before" = "$after" ] || fail "the second start left windows: [$before] -> [$after]"
[ ! -e "$entry" ] || fail "the second start rewrote the start-at-login entry"
echo "ok: second start exited 0 without a window and brought main back"

# The side windows hide on close too (they are not mapped, so the request changes nothing).
python3 "$here/xclose.py" "$toast"
python3 "$here/xclose.py" "$mini"
sleep 0.5
xwininfo -id "$toast" >/dev/null 2>&1 || fail "closing the toast destroyed it"
xwininfo -id "$mini" >/dev/null 2>&1 || fail "closing the mini window destroyed it"

# Media controls: every member is listed, and Raise brings a hidden "main" back.
intro=$(gdbus introspect --session --dest org.mpris.MediaPlayer2.kelvo_music --object-path /org/mpris/MediaPlayer2)
for member in Raise Quit Identity CanQuit CanRaise HasTrackList SupportedUriSchemes SupportedMimeTypes \
              Next Previous Pause PlayPause Stop Play Seek SetPosition OpenUri Seeked PlaybackStatus Position \
              Metadata Volume Rate MinimumRate MaximumRate CanGoNext CanGoPrevious CanPlay CanPause CanSeek CanControl; do
  grep -qw "$member" <<<"$intro" || fail "introspection lacks $member"
done
# Only a state posted to this program's control server publishes a status, and nothing here posts
# one. So the port is this program's, and a status other than Stopped names who connected to it
# (a client keeps its connection open, so it is still listed).
owns_port() { ss -ltnpH "sport = :17600" | grep -q "pid=$APP_PID,"; }
e2e_until 600 owns_port ||
  fail "port 17600 is not this program's (pid $APP_PID): $(ss -ltnpH 'sport = :17600')"
status=$(playerctl -p kelvo_music status 2>&1)
[ "$status" = Stopped ] ||
  fail "status before any publication: $status; posted state: $(curl -s http://127.0.0.1:17600/control/state);" \
    "clients of port 17600: $(ss -tnpH 'dport = :17600' || true);" \
    "processes: $(ps -eo pid,args | grep -E 'kelvo|chromium|node|python3' | grep -v grep || true)"
python3 "$here/xclose.py" "$main"
e2e_until 100 e2e_is_unmapped "$main" || fail "closing did not hide main"
gdbus call --session --dest org.mpris.MediaPlayer2.kelvo_music --object-path /org/mpris/MediaPlayer2 \
  --method org.mpris.MediaPlayer2.Raise >/dev/null || fail "Raise failed"
e2e_until 100 e2e_is_viewable "$main" || fail "Raise did not show main"
echo "ok: media controls list every member and Raise shows main"

# The tray's "Quit", clicked over the tray menu's D-Bus interface (no tray host runs here).
e2e_until 100 e2e_tray_menu_owner >/dev/null || fail "the tray menu is not on the bus"
e2e_tray_click "Quit" || fail "cannot click Quit"
for _ in $(seq 100); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP_PID" 2>/dev/null && fail "Quit did not end the program"
wait "$APP_PID"
status=$?
[ "$status" = 0 ] || fail "Quit ended the program with $status"
echo "ok: tray Quit ends the program with status 0"

# Without a session bus: no guard and no media controls, but the program runs.
DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_TMP/no-bus" e2e_start_app
e2e_until 300 e2e_window_of_size 1280 840 >/dev/null || fail "no main window without a session bus"
kill -0 "$APP_PID" || fail "the program ended without a session bus"
echo "ok: runs without a session bus"
