# Helpers for the shell's end-to-end scripts; source after lib.sh.

# A window manager, so focus, stacking and placement behave as on a desktop.
e2e_start_wm() {
  local pid tries
  # Waits for the manager's own announcement on the root window, however long a loaded machine
  # takes; a manager that ended without one (its display went away under it) is started again.
  for tries in 1 2 3; do
    openbox --sm-disable >>"$E2E_TMP/openbox.log" 2>&1 &
    pid=$!
    E2E_PIDS+=($pid)
    while kill -0 "$pid" 2>/dev/null; do
      timeout 10 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
      sleep 0.1
    done
    echo "note: the window manager ended before it was ready (try $tries): $(tail -n 3 "$E2E_TMP/openbox.log")" >&2
  done
  echo "the window manager did not start: $(cat "$E2E_TMP/openbox.log")" >&2
  return 1
}

# A desktop for one script: a display, a window manager and a configuration folder.
e2e_start_desktop() {
  e2e_start_display
  e2e_start_wm
  mkdir -p "$HOME/.config"
}

# Starts the program in the background; sets APP_PID. Standard error and output go to app.log.
e2e_start_app() {
  "$APP" >>"$E2E_TMP/app.log" 2>&1 &
  APP_PID=$!
  E2E_PIDS+=($APP_PID)
}

# Waits until a condition command succeeds (up to $1 tenths of a second).
e2e_until() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The shell's window whose inner size is exactly $1 x $2 (mapped or not); prints its id. One look
# can miss it (a window that goes while xdotool walks the tree ends its search): call it through
# e2e_until, which prints the id of the look that found it.
e2e_window_of_size() {
  local id
  for id in $(timeout 10 xdotool search --name '^Kelvo Music$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    if [ "$WIDTH" = "$1" ] && [ "$HEIGHT" = "$2" ]; then
      echo "$id"
      return 0
    fi
  done
  return 1
}

e2e_is_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
e2e_is_unmapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsUnMapped'; }
e2e_is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }

# The bus name of the connection that exports the tray's menu.
e2e_tray_menu_owner() {
  local name
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                  --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$name" --object-path /org/ayatana/NotificationItem/main/Menu \
         2>/dev/null | grep -q com.canonical.dbusmenu; then
      echo "$name"
      return 0
    fi
  done
  return 1
}

# Clicks the tray menu item labelled $1 through the menu's D-Bus interface.
e2e_tray_click() {
  local owner layout id
  owner=$(e2e_tray_menu_owner) || { echo "no tray menu on the bus" >&2; return 1; }
  layout=$(gdbus call --session --dest "$owner" --object-path /org/ayatana/NotificationItem/main/Menu \
             --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []')
  id=$(python3 -c '
import re, sys
m = re.search(r"\((\d+), \{[^}]*'"'"'label'"'"': <'"'"'" + re.escape(sys.argv[1]) + r"'"'"'>", sys.stdin.read())
print(m.group(1) if m else "")' "$1" <<<"$layout")
  [ -n "$id" ] || { echo "no tray item '$1' in: $layout" >&2; return 1; }
  # An item that ends the program ("Quit") may end it before the reply is sent: the call then
  # fails with NoReply, and the caller looks at the process itself.
  local error
  error=$(gdbus call --session --dest "$owner" --object-path /org/ayatana/NotificationItem/main/Menu \
            --method com.canonical.dbusmenu.Event "$id" clicked '<int32 0>' 0 2>&1 >/dev/null) && return 0
  grep -q 'org.freedesktop.DBus.Error.NoReply' <<<"$error" && return 0
  echo "clicking '$1' failed: $error" >&2
  return 1
}

# Starts the window harness $1 with its side pages expected on a free port of its own (set in
# `port`, so the test does not need 17600) and waits for it to be ready; `fail` must be defined.
# Requests go through `h` and `expect`; "quit" goes straight to it: echo quit >&"${H[1]}".
# Starts the window harness on $port, or on a free port when $port is empty.
e2e_start_window_harness() {
  [ -n "${port:-}" ] || port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  coproc H { "$1" "$port" 2>"$E2E_TMP/harness.log"; }
  E2E_PIDS+=($H_PID)
  read -r -t 120 REPLY <&"${H[0]}" && [ "$REPLY" = ready ] || fail "the harness did not start"
}
# One request, its answer in $REPLY.
h() {
  echo "$*" >&"${H[1]}"
  read -r -t 60 REPLY <&"${H[0]}" || fail "no answer to '$*'"
}
expect() {  # expect ANSWER COMMAND...
  local want=$1
  shift
  h "$@"
  [ "$REPLY" = "$want" ] || fail "'$*' answered '$REPLY', expected '$want'"
}
