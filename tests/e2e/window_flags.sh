#!/usr/bin/env bash
# The main window's flags come from the configuration: the window built from the real settings
# against one built from the same settings with the flags turned round (not maximizable or
# minimizable, maximized, transparent, zoom keys on, private storage), under a window manager.
HARNESS=$1
here=$(dirname "$0")
source "$here/lib.sh"
source "$here/shell_lib.sh"
e2e_start_desktop
fail() { echo "FAIL: $*"; echo "--- harness.log"; cat "$E2E_TMP/harness.log"; exit 1; }

e2e_start_window_harness "$HARNESS"
main=$(e2e_wait_window "Kelvo Music") || fail "no main window"
expect ok open-flagged
flagged=$(e2e_wait_window "Flagged") || fail "no flagged window"

# Maximize and minimize are offered through the Motif functions hint (which this window manager
# reads for moving and resizing only): FLAGS FUNCTIONS, with functions set only when the flags'
# lowest bit is.
functions() {
  local hints
  hints=$(xprop -id "$1" _MOTIF_WM_HINTS)
  [[ $hints == *"= "* ]] || { echo all; return; }
  read -r flags fns _ <<<"$(sed 's/.*= //; s/,//g' <<<"$hints")"
  if (( flags & 1 )) && ! (( fns & 1 )); then echo "$fns"; else echo all; fi
}
state() { xprop -id "$1" _NET_WM_STATE; }
maximized() { state "$1" | grep -q _NET_WM_STATE_MAXIMIZED_HORZ; }
[ "$(functions "$main")" = all ] || fail "main restricts its functions: $(xprop -id "$main" _MOTIF_WM_HINTS)"
! maximized "$main" || fail "main starts maximized"
e2e_until 100 maximized "$flagged" || fail "the flagged window is not maximized: $(state "$flagged")"
fns=$(functions "$flagged")
[ "$fns" != all ] && (( (fns & 0x18) == 0 && (fns & 0x20) != 0 )) ||
  fail "the flagged window's functions: $(xprop -id "$flagged" _MOTIF_WM_HINTS)"
echo "ok: maximizable, minimizable and maximized follow the settings"

depth() { xwininfo -id "$1" | sed -n 's/^ *Depth: *//p'; }
[ "$(depth "$main")" = 24 ] || fail "main is not opaque: depth $(depth "$main")"
[ "$(depth "$flagged")" = 32 ] || fail "the transparent window has no alpha: depth $(depth "$flagged")"
expect false ephemeral main
expect true ephemeral flagged
echo "ok: transparency and private storage follow the settings"
expect true prefers-dark main
echo "ok: the web views' popups take the toolkit's dark variant"

# Ctrl with plus zooms only the window with zoom keys.
# Each key goes out once its window is the active one: on a busy machine the window manager may
# hand the focus over after the activation returns, and a key sent before that goes elsewhere.
for w in "$main" "$flagged"; do
  xdotool windowactivate --sync "$w"
  e2e_until 600 bash -c '[ "$(xdotool getactivewindow)" = '"$w"' ]' || fail "window $w did not take the focus"
  xdotool key --clearmodifiers ctrl+plus
done
for _ in $(seq 100); do h zoom flagged; [ "$REPLY" = 1.1 ] && break; sleep 0.1; done
[ "$REPLY" = 1.1 ] || fail "ctrl+plus did not zoom the flagged window: $REPLY"
expect 1.0 zoom main
echo "ok: zoom keys follow the settings"
echo quit >&"${H[1]}"
