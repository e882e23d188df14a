# Helpers for the end-to-end scripts. Source it; every process started is stopped on exit.
set -euo pipefail

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
E2E_PIDS=()
E2E_TMP=$(mktemp -d /tmp/kelvo-e2e.XXXXXX)
e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The web engine's helper processes outlive the program by a moment and may still write
  # their caches under the private home; a cleanup never decides the test's outcome.
  for _ in $(seq 50); do
    rm -rf "$E2E_TMP" 2>/dev/null && break
    sleep 0.1
  done
  return 0
}
trap e2e_cleanup EXIT

# A private display, home and session bus.
e2e_start_display() {
  local n=""
  # The server picks a free display itself: tests starting at the same moment never share one.
  # The file exists before the server starts, so a read that comes first finds it empty.
  : >"$E2E_TMP/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$E2E_TMP/display" >"$E2E_TMP/xvfb.log" 2>&1 &
  local xvfb=$!
  E2E_PIDS+=($xvfb)
  # The server writes its number once it takes connections; a loaded machine only makes that late.
  while kill -0 "$xvfb" 2>/dev/null; do
    n=$(tr -dc '0-9' <"$E2E_TMP/display")
    [ -n "$n" ] && break
    sleep 0.1
  done
  [ -n "$n" ] || { echo "Xvfb did not start: $(cat "$E2E_TMP/xvfb.log")" >&2; return 1; }
  export DISPLAY=":$n"
  until timeout 10 xdpyinfo >/dev/null 2>&1; do
    kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb ended: $(cat "$E2E_TMP/xvfb.log")" >&2; return 1; }
    sleep 0.1
  done
  export HOME="$E2E_TMP/home" XDG_RUNTIME_DIR="$E2E_TMP/run"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  eval "$(dbus-launch --sh-syntax)"
  E2E_PIDS+=("$DBUS_SESSION_BUS_PID")
}

# Waits for a window whose title is exactly $1; prints its id.
e2e_wait_window() {
  local id
  for _ in $(seq 1800); do
    id=$(timeout 10 xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "no window named '$1' appeared" >&2
  return 1
}

# Counts pixels of a PNG close to an RGB colour: e2e_count_colour FILE R G B TOLERANCE
e2e_count_colour() {
  convert "$1" -depth 8 rgb:- | python3 -c '
import sys
r, g, b, tol = map(int, sys.argv[1:5])
data = sys.stdin.buffer.read()
n = 0
for i in range(0, len(data) - 2, 3):
    if abs(data[i] - r) <= tol and abs(data[i + 1] - g) <= tol and abs(data[i + 2] - b) <= tol:
        n += 1
print(n)' "$2" "$3" "$4" "$5"
}
