#!/usr/bin/env bash
# The program opens its main window at 1280 x 840 and the splash (the mascot) renders.
app=$1
artifacts=${2:-/tmp}
source "$(dirname "$0")/lib.sh"
mkdir -p "$artifacts"
e2e_start_display

"$app" >"$E2E_TMP/app.log" 2>&1 &
E2E_PIDS+=($!)
win=$(e2e_wait_window "Kelvo Music")

eval "$(xdotool getwindowgeometry --shell "$win")"
echo "main window: ${WIDTH}x${HEIGHT}"
[ "$WIDTH" = 1280 ] && [ "$HEIGHT" = 840 ] || { echo "unexpected size ${WIDTH}x${HEIGHT}"; exit 1; }

# The page draws the mascot (pink headphones) on a dark background: the splash, then sign-in.
shot="$artifacts/main-window-splash.png"
# The first web view of a new machine may take long to draw; the bound only ends a hang.
for _ in $(seq 360); do
  import -window "$win" "$shot" 2>/dev/null || true
  pink=$(e2e_count_colour "$shot" 255 160 200 40)
  [ "$pink" -gt 200 ] && break
  sleep 0.5
done
background=$(e2e_count_colour "$shot" 8 8 8 10)
echo "pink pixels: $pink, background pixels: $background"
[ "$pink" -gt 200 ] || { echo "the splash did not render"; cat "$E2E_TMP/app.log"; exit 1; }
[ "$background" -gt 500000 ] || { echo "the window background is not dark"; exit 1; }
echo "screenshot: $shot"
