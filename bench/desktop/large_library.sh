# The desktop benchmark's large-library section, sourced by run.sh after its own rows (it uses
# run.sh's helpers and variables: APP, DEVHUB, E2E_TMP, library, here, row, note, median, stop_app,
# and bench_lib.sh).
#
# For the default library and for one of BENCH_LARGE_TRACKS tracks (default 50,000; devhub
# --tracks, rows that share the default library's files, so the same folder serves both), each
# on a fresh start of the program, timed from the outside by xreact.py (XTEST input, then the
# window's pixels polled about every millisecond):
#   sign-in: Return in the token field -> the Home page drawn and settled (its recents need the library)
#   "Your Library" (the Artists tab) and the Songs tab: click -> first change, and settled
#   search: each keystroke -> the first changed picture of the result list
# and from /proc: the main web process's PSS on the Songs tab, and the whole tree's CPU over a
# window that holds one 30 s library refresh. BENCH_LARGE_TRACKS=0 skips the section.

large_tracks=${BENCH_LARGE_TRACKS:-50000}

# The id of a process this run started from the executable $1.
started_pid_of() {
  local pid want
  want=$(readlink -f "$1")
  for pid in "${E2E_PIDS[@]}"; do
    [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$want" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
  done
  return 0
}

# PSS (MB) of the largest web-engine web process under the program.
web_pss() {
  python3 "$here/treestat.py" "$APP_PID" 0.2 web |
    sed -n 's/^ *WebKitWebProces\[[0-9]*\] cpu=[0-9.]* pss=\([0-9]*\).*/\1/p' | sort -n | tail -n1
}

# react REGION QUIET_MS TIMEOUT_S ACTION... : xreact.py's lines for the main window
react() {
  python3 "$here/xreact.py" "Kelvo Music" 1280 840 "$@"
}
field() { sed -n "s/.* $1=\([-0-9.]*\).*/\1/p" <<<"$2" | head -n1; }

# Window coordinates of the fixed 1280 x 840 layout (nothing playing: no queue column).
PAGE_AREA=300,10,960,640       # the page area, below it the player bar
LIST_AREA=300,170,960,480      # below the library page's tabs (or the search results' head)
SEARCH_FIELD=${BENCH_SEARCH_FIELD:-1100 52}
SEARCH_KEYS=(key:m key:a key:BackSpace key:BackSpace key:c key:a key:f key:e key:space key:n key:o
             key:BackSpace key:BackSpace key:BackSpace key:BackSpace key:BackSpace key:BackSpace key:BackSpace)

# large_run TRACKS LABEL: sets L_HOME L_PSS_HOME L_LIBRARY L_SONGS L_SONGS_ALL L_KEYS (list) L_KEY_MEDIAN L_KEY_MAX
# L_PSS L_REFRESH_CPU
large_run() {
  local tracks=$1 label=$2 hub_pid out keys=() line first
  hub_pid=$(started_pid_of "$DEVHUB")
  for p in $hub_pid; do kill "$p"; wait "$p" 2>/dev/null; done
  local extra=()
  [ "$tracks" -gt 0 ] && extra=(--tracks "$tracks")
  : >"$E2E_TMP/devhub-$label.log"
  bench_start_devhub "$E2E_TMP/devhub-$label.log" --data "$E2E_TMP/devhub-$label" --library "$library" "${extra[@]}" ||
    { echo "devhub ($label) did not start" >&2; return 1; }

  rm -rf "$HOME/.local/share" "$HOME/.cache"
  "$APP" >>"$E2E_TMP/app.log" 2>&1 &
  APP_PID=$!
  E2E_PIDS+=($APP_PID)
  bench_enter_token || return 1
  xdotool mousemove --window "$main" 1270 830
  out=$(react "$PAGE_AREA" 3000 30 key:Return)
  note "$label sign-in: $out"
  L_HOME=$(field settled "$out")
  e2e_until 300 bash -c "[ \"\$(curl -s $base/control/state | jq -r .stale)\" = false ]" || { echo "sign-in failed" >&2; return 1; }
  shot "large-$label-home"
  sleep 2
  L_PSS_HOME=$(web_pss)

  out=$(react "$PAGE_AREA" 1000 20 click:118,142 move:1270,830)
  note "$label library: $out"
  L_LIBRARY=$(field settled "$out")
  shot "large-$label-artists"
  out=$(react "$LIST_AREA" 1000 20 click:550,108 move:1270,830)
  note "$label songs: $out"
  L_SONGS=$(field first "$out") L_SONGS_ALL=$(field settled "$out")
  shot "large-$label-songs"
  sleep 3
  L_PSS=$(web_pss)

  # One 30 s refresh falls inside a 32 s window on the Songs tab.
  local SECONDS_WINDOW=${BENCH_REFRESH_SECONDS:-32}
  measure "$label, Songs tab, over a library refresh" "$APP_PID" 2>/dev/null
  L_REFRESH_CPU=$CPU

  out=$(react "$LIST_AREA" 300 1 "click:${SEARCH_FIELD/ /,}" wait:300 move:1270,830 wait:300 "${SEARCH_KEYS[@]}")
  note "$label search: $(tr '\n' ';' <<<"$out")"
  while read -r line; do
    [[ $line == key:* ]] || continue
    first=$(field first "$line")
    [ "$first" != -1 ] && keys+=("$first")
  done <<<"$out"
  shot "large-$label-search"
  L_KEYS="${keys[*]}"
  L_KEY_MEDIAN=$(median "${keys[@]}")
  L_KEY_MAX=$(printf '%s\n' "${keys[@]}" | sort -n | tail -n1)
  stop_app
}

if [ "$large_tracks" -gt 0 ]; then
  large_run 0 default
  d_home=$L_HOME d_pss_home=$L_PSS_HOME d_library=$L_LIBRARY d_songs=$L_SONGS d_songs_all=$L_SONGS_ALL d_pss=$L_PSS
  d_key=$L_KEY_MEDIAN d_key_max=$L_KEY_MAX d_cpu=$L_REFRESH_CPU
  large_run "$large_tracks" large
  n=$(printf "%'d" "$large_tracks")
  row "$n tracks: sign-in -> Home drawn (ms)" "$L_HOME" "" "goal <= 2000; default library $d_home"
  row "$n tracks: Your Library (Artists) drawn (ms)" "$L_LIBRARY" "" "default library $d_library"
  row "$n tracks: Songs tab, first rows painted (ms)" "$L_SONGS" "" "goal <= 250; settled $L_SONGS_ALL; default $d_songs"
  row "$n tracks: search keystroke painted (ms, median)" "$L_KEY_MEDIAN" "" "goal <= 16; max $L_KEY_MAX; default $d_key (max $d_key_max)"
  row "$n tracks: main web process PSS on Home (MB)" "$L_PSS_HOME" "" "default $d_pss_home"
  row "$n tracks: main web process PSS on Songs (MB)" "$L_PSS" "" "goal <= default + 150; default $d_pss"
  row "$n tracks: Songs tab over a refresh: CPU" "$L_REFRESH_CPU" "" "32 s window; default $d_cpu"
fi
