#!/usr/bin/env bash
# The shell together with the control server: the media controls show a posted state and turn
# peers' requests into commands for the long poll; a new track while "main" is not in front
# raises the toast at its corner and the auto-hide takes it down 4.8-5.1 s later; "/mini/toggle"
# shows and hides the mini window at its corner. Skipped (77) while the server does not answer.
APP=$1
artifacts=${2:-/tmp}
here=$(dirname "$0")
source "$here/lib.sh"
source "$here/shell_lib.sh"
mkdir -p "$artifacts"
e2e_start_desktop
fail() { echo "FAIL: $*"; echo "--- app.log"; cat "$E2E_TMP/app.log"; exit 1; }
base=http://127.0.0.1:17600
code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }

e2e_start_app
main=$(e2e_wait_window "Kelvo Music") || fail "no main window"
if ! e2e_until 100 bash -c "[ \"\$(curl -s -o /dev/null -w '%{http_code}' $base/control/state)\" = 200 ]"; then
  echo "SKIP: the control server does not answer /control/state"
  exit 77
fi
toast=$(e2e_until 600 e2e_window_of_size 380 96) || fail "no toast window"
mini=$(e2e_until 600 e2e_window_of_size 420 128) || fail "no mini window"

# "main" out of the way, so a new track raises the pop-up.
python3 "$here/xclose.py" "$main"
e2e_until 100 e2e_is_unmapped "$main" || fail "closing did not hide main"

state='{"track":{"id":7,"title":"Night Drive","artist":"The Lamps","album":"Roads","state":"neutral"},
        "artUrl":null,"playing":true,"position":12.5,"duration":215.5,"notifyPopups":true,
        "notifyClickable":true,"accent":"#ffb1cf"}'
posted=$(date +%s%3N)
[ "$(code -X POST --data "$state" $base/control/state)" = 204 ] || fail "the state post was not taken"

# Media controls: the posted track and playback state.
e2e_until 200 bash -c '[ "$(playerctl -p kelvo_music metadata title 2>/dev/null)" = "Night Drive" ]' \
  || fail "metadata title: $(playerctl -p kelvo_music metadata 2>&1)"
[ "$(playerctl -p kelvo_music metadata artist)" = "The Lamps" ] || fail "metadata artist"
[ "$(playerctl -p kelvo_music status)" = Playing ] || fail "status: $(playerctl -p kelvo_music status)"
echo "ok: playerctl shows the posted track"

# The toast: shown at (W - 398, H - 160), hidden 4.8-5.1 s after the post on a quiet machine. The
# watchdog's own test holds that timing to a fake clock; the bound here only catches a toast left
# up, as a loaded machine can hold the main loop for seconds.
e2e_until 200 e2e_is_viewable "$toast" || fail "the toast did not show"
xwininfo -id "$toast" | grep -q 'Absolute upper-left X:  1522' || fail "toast x: $(xwininfo -id "$toast" | grep Absolute)"
xwininfo -id "$toast" | grep -q 'Absolute upper-left Y:  920' || fail "toast y: $(xwininfo -id "$toast" | grep Absolute)"
sleep 0.5
import -window "$toast" "$artifacts/shell-toast-page.png" 2>/dev/null || true
until e2e_is_unmapped "$toast"; do
  [ $(($(date +%s%3N) - posted)) -lt 12000 ] || fail "the toast stayed up"
  sleep 0.05
done
elapsed=$(($(date +%s%3N) - posted))
echo "the toast was up for ${elapsed} ms"
# Measured from before the post, so a little under 4.8 s is possible.
[ "$elapsed" -ge 4700 ] || fail "toast hidden after $elapsed ms, before its deadline"
debug=$(curl -s $base/control/debug)
for line in "toast window created" "toast 1 shown" "toast 1 content pushed"; do
  grep -q "$line" <<<"$debug" || fail "/control/debug lacks '$line': $debug"
done
echo "ok: the toast shows at its corner and hides on time; /control/debug has the lines"

# Media keys: commands for the long poll.
playerctl -p kelvo_music play-pause
[ "$(curl -s --max-time 30 $base/control/commands)" = '[{"action":"toggle"}]' ] || fail "play-pause queued no toggle"
gdbus call --session --dest org.mpris.MediaPlayer2.kelvo_music --object-path /org/mpris/MediaPlayer2 \
  --method org.mpris.MediaPlayer2.Player.SetPosition / 90500000 >/dev/null
[ "$(curl -s --max-time 30 $base/control/commands)" = '[{"action":"seek","value":90.5}]' ] || fail "SetPosition queued no seek"
echo "ok: play-pause and SetPosition reach the long poll"

# The mini window toggles at (W - 444, H - 218). Its page shows "Nothing playing" for a state
# older than 6 s, so the state is posted again while it is looked at, as the web application posts
# it every second; the page then draws the position's share of the progress bar in the accent colour.
[ "$(code -X POST --data "$state" $base/control/state)" = 204 ] || fail "the second state post was not taken"
curl -s -X POST $base/mini/toggle >/dev/null
e2e_until 200 e2e_is_viewable "$mini" || fail "the mini window did not show"
xwininfo -id "$mini" | grep -q 'Absolute upper-left X:  1476' || fail "mini x: $(xwininfo -id "$mini" | grep Absolute)"
xwininfo -id "$mini" | grep -q 'Absolute upper-left Y:  862' || fail "mini y: $(xwininfo -id "$mini" | grep Absolute)"
shown=0
for _ in $(seq 120); do
  code -X POST --data "$state" $base/control/state >/dev/null
  sleep 0.5
  import -window "$mini" "$artifacts/shell-mini-page.png" 2>/dev/null || continue
  [ "$(e2e_count_colour "$artifacts/shell-mini-page.png" 255 177 207 24)" -gt 10 ] && { shown=1; break; }
done
[ "$shown" = 1 ] || fail "the mini page does not show the posted state (see $artifacts/shell-mini-page.png)"
# While the mini window shows, a new track's pop-up goes just above it: the same right edge
# (1476 + 420 - 380) and 18 px between them (862 - 18 - 96).
code -X POST --data "${state/\"id\":7/\"id\":8}" $base/control/state >/dev/null
e2e_until 200 e2e_is_viewable "$toast" || fail "the toast did not show above the mini window"
xwininfo -id "$toast" | grep -q 'Absolute upper-left X:  1516' || fail "toast over mini x: $(xwininfo -id "$toast" | grep Absolute)"
xwininfo -id "$toast" | grep -q 'Absolute upper-left Y:  748' || fail "toast over mini y: $(xwininfo -id "$toast" | grep Absolute)"
import -window root "$artifacts/shell-toast-above-mini.png" 2>/dev/null || true
echo "ok: the pop-up shows just above the mini window"
curl -s -X POST $base/mini/toggle >/dev/null
e2e_until 200 e2e_is_unmapped "$mini" || fail "the mini window did not hide"
echo "ok: /mini/toggle shows and hides the mini window at its corner"
