#!/usr/bin/env bash
# The shell's windows under a window manager, driven through the real window requests: the side
# windows' settings, placement, close-to-hide, the toast auto-hide timing, and the page dialogs.
HARNESS=$1
artifacts=${2:-/tmp}
here=$(dirname "$0")
source "$here/lib.sh"
source "$here/shell_lib.sh"
mkdir -p "$artifacts"
e2e_start_desktop
fail() { echo "FAIL: $*"; echo "--- harness.log"; cat "$E2E_TMP/harness.log"; echo "--- pages.log"; cat "$E2E_TMP/pages.log"; exit 1; }

# The side windows' pages arrive late, as they do while the control server waits for its first
# health check: the windows keep asking until the server answers. The stand-in takes its port
# before the harness starts, so nothing else on the machine can take it in the meantime.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$here/stub_pages.py" "$port" 3 >"$E2E_TMP/pages.out" 2>"$E2E_TMP/pages.log" &
E2E_PIDS+=($!)
e2e_until 600 grep -q bound "$E2E_TMP/pages.out" || fail "the stand-in pages took no port"
e2e_start_window_harness "$HARNESS"

main=$(e2e_wait_window "Kelvo Music") || fail "no main window"
# The side windows come with the setup step, after the main window.
toast=$(e2e_until 600 e2e_window_of_size 380 96) || fail "no toast window of 380 x 96"
mini=$(e2e_until 600 e2e_window_of_size 420 128) || fail "no mini window of 420 x 128"
expect false visible toast
expect false visible mini
e2e_is_unmapped "$toast" && e2e_is_unmapped "$mini" || fail "a side window is shown at start"
for w in "$toast" "$mini"; do
  xwininfo -id "$w" | grep -q 'Depth: 32' || fail "side window $w has no alpha channel"
done
echo "ok: both side windows exist hidden, transparent, at their sizes"

# The toast: shown without the focus, kept on top, outside the task bar, without decorations.
e2e_until 200 e2e_is_active "$main" || fail "main does not have the focus at start"
expect ok show toast
e2e_until 200 e2e_is_viewable "$toast" || fail "the toast did not show"
expect true visible toast
expect false focused toast
sleep 0.3
e2e_is_active "$main" || fail "showing the toast took the focus"
states=$(xprop -id "$toast" _NET_WM_STATE)
grep -q _NET_WM_STATE_ABOVE <<<"$states" || fail "the toast is not kept on top: $states"
grep -q _NET_WM_STATE_SKIP_TASKBAR <<<"$states" || fail "the toast is in the task bar: $states"
grep -q _NET_WM_STATE_BELOW <<<"$states" && fail "the toast is kept below"
[ "$(xwininfo -id "$toast" -frame 2>/dev/null | grep -c 'Width: 380')" -ge 1 ] || fail "the toast has a frame"
echo "ok: the toast shows unfocused, on top, outside the task bar, undecorated"

# Placement in physical pixels: the bottom-right corner of the toast's monitor.
h monitor toast
read -r mx my mw mh scale <<<"$REPLY"
[ "$scale" = 1 ] || fail "unexpected scale $scale"
h size toast
read -r tw th <<<"$REPLY"
[ "$tw $th" = "380 96" ] || fail "toast outer size $tw x $th"
x=$((mx + mw - tw - 24)) y=$((my + mh - th - 24))
expect ok move toast $x $y
e2e_until 200 bash -c "xwininfo -id $toast | grep -q 'Absolute upper-left X:  $x'" || fail "the toast is not at x $x"
xwininfo -id "$toast" | grep -q "Absolute upper-left Y:  $y" || fail "the toast is not at y $y"
expect "$x $y" position toast
echo "ok: the toast moves to ($x, $y), the bottom-right corner"
shot="$artifacts/shell-toast-window.png"
for _ in $(seq 60); do
  import -window "$toast" "$shot" 2>/dev/null || true
  [ "$(e2e_count_colour "$shot" 255 177 207 10)" -gt 10000 ] && break
  sleep 0.5
done
[ "$(e2e_count_colour "$shot" 255 177 207 10)" -gt 10000 ] || fail "the toast page did not render after the server came up"
grep -q '"GET /toast' "$E2E_TMP/pages.log" || fail "the toast page was never fetched"
echo "ok: the toast's page loads once the server answers"

# Auto-hide: a pop-up with its deadline 4.8 s away hides the toast, never before the deadline and
# nominally within ~300 ms after it. The watchdog's own test holds that timing to a fake clock;
# here the bound only catches a toast left up, as a loaded machine can hold the main loop for
# seconds.
h toast-deadline-in 4800
raised=$REPLY
expect ok show toast
e2e_until 200 e2e_is_viewable "$toast" || fail "the toast did not show"
until e2e_is_unmapped "$toast"; do
  h now
  [ $((REPLY - raised)) -lt 12000 ] || fail "the toast stayed past its deadline"
  sleep 0.05
done
h now
elapsed=$((REPLY - raised))
echo "the toast hid ${elapsed} ms after it was raised"
[ "$elapsed" -ge 4800 ] || fail "hidden after $elapsed ms, before its deadline of 4800"
# Shown again after its deadline without a new pop-up: the next tick of the auto-hide hides it
# again. The window may not be mapped yet when that is first looked at, so the shell's own answer
# is what is waited on, then the window's.
expect ok show toast
toast_hidden() { h visible toast; [ "$REPLY" = false ]; }
e2e_until 300 toast_hidden || fail "the re-shown toast was not hidden again"
e2e_until 300 e2e_is_unmapped "$toast" || fail "the re-shown toast is still mapped"
echo "ok: the auto-hide keeps to the deadline"

# The mini window: shown, placed, and a window-manager close only hides it.
expect ok show mini
e2e_until 200 e2e_is_viewable "$mini" || fail "the mini window did not show"
h monitor mini
read -r mx my mw mh scale <<<"$REPLY"
x=$((mx + mw - 420 - 24)) y=$((my + 24))
expect ok move mini $x $y
e2e_until 200 bash -c "xwininfo -id $mini | grep -q 'Absolute upper-left X:  $x'" || fail "the mini window is not at x $x"
expect ok top mini 1
expect ok ignore mini 1
expect ok ignore mini 0
shot="$artifacts/shell-mini-window.png"
for _ in $(seq 60); do
  import -window "$mini" "$shot" 2>/dev/null || true
  [ "$(e2e_count_colour "$shot" 255 177 207 10)" -gt 10000 ] && break
  sleep 0.5
done
python3 "$here/xclose.py" "$mini"
e2e_until 200 e2e_is_unmapped "$mini" || fail "closing the mini window did not hide it"
expect false visible mini
expect true exists mini
expect ok show mini
e2e_until 200 e2e_is_viewable "$mini" || fail "the mini window did not come back"
expect ok close mini
e2e_until 200 e2e_is_unmapped "$mini" || fail "a close request did not hide the mini window"
echo "ok: the mini window moves, and every close hides it"

# The main window: a close hides it; show and focus bring it back.
expect ok close main
e2e_until 200 e2e_is_unmapped "$main" || fail "a close request did not hide main"
expect ok show main
expect ok focus main
e2e_until 200 e2e_is_active "$main" || fail "main did not take the focus"
expect none visible nowhere
expect false exists nowhere

# Page dialogs: alert returns at once; confirm answers with a promise.
dialogs() { xdotool search --onlyvisible --name '^Kelvo Music$' 2>/dev/null | grep -vx "$main" || true; }
expect ok eval main "alert('Hello from the page'); document.title = 'after alert';"
e2e_until 100 bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^Kelvo Music\$' | grep -vx $main)\" ]" \
  || fail "alert showed no dialog"
expect "after alert" title main
dialog=$(dialogs | head -n1)
xdotool windowactivate --sync "$dialog" key Return
e2e_until 200 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^Kelvo Music\$' | grep -vx $main)\" ]" \
  || fail "the alert did not close"
for answer in true false; do
  expect ok eval main "confirm('Sure?').then((a) => { document.title = 'answer ' + a; });"
  e2e_until 100 bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^Kelvo Music\$' | grep -vx $main)\" ]" \
    || fail "confirm showed no dialog"
  h title main
  [ "${REPLY#answer}" = "$REPLY" ] || [ "$answer" = false ] || fail "confirm answered before the user: $REPLY"
  dialog=$(dialogs | head -n1)
  if [ "$answer" = true ]; then key=Return; else key=Escape; fi
  xdotool windowactivate --sync "$dialog" key "$key"
  for _ in $(seq 100); do h title main; [ "$REPLY" = "answer $answer" ] && break; sleep 0.1; done
  [ "$REPLY" = "answer $answer" ] || fail "confirm with $key gave '$REPLY'"
done
echo "ok: alert returns at once, confirm resolves with the answer"

# The main window's splash, for the record.
shot="$artifacts/shell-main-window.png"
for _ in $(seq 60); do
  import -window "$main" "$shot" 2>/dev/null || true
  [ "$(e2e_count_colour "$shot" 255 160 200 40)" -gt 200 ] && break
  sleep 0.5
done
echo "screenshots: $artifacts/shell-main-window.png $artifacts/shell-toast-window.png $artifacts/shell-mini-window.png"
echo quit >&"${H[1]}"
