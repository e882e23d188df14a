#!/usr/bin/env bash
# What the desktop program costs at rest and while it plays, beside mpv playing a FLAC in the same
# run: whole-tree CPU (share of one core, /proc, 20 s windows), PSS and RSS summed over the program
# and its web-engine helpers, the time from start to the main window mapped and to the sign-in page
# drawn, and the web application's script + stylesheet bytes. The floor column is the web engine
# alone doing the same: bench/desktop/floor_page (built with the benchmarks) makes the pages'
# requests at their rates against a control server of its own (bench/server/status_server,
# outside the measured tree) and draws what the playing pages draw.
#
#   bench/desktop/run.sh [BUILD_DIR]        (default: build-rel, a Release build)
#
# It starts its own display (Xvfb, openbox), session bus, PulseAudio with a null sink and devhub,
# in a private network namespace when it can make one (the program binds 127.0.0.1:17600 and
# its hub is 127.0.0.1:8443). mpv is installed with apt when it is missing.
# BENCH_SECONDS sets the measuring window (default 20); BENCH_LIBRARY the devhub library folder
# (default BUILD_DIR/devhub-bench-library, generated once); BENCH_SHOTS keeps screenshots.
# Start-up is timed over BENCH_STARTS first starts (default 3, no caches) and as many starts that
# keep the caches of the one before; BENCH_ONLY=start measures only that. BENCH_COLD=1 (as root)
# also empties the kernel's page cache before each first start, as on the first start after a boot.
# Run under `taskset -c 0,1` to see a two-core machine.
# BENCH_ONLY=native measures only mpv, at rest, Home with nothing playing, playing and paused on Home,
# and prints the program's own process thread by thread (treestat.py's TREESTAT_THREADS).
# BENCH_LARGE_TRACKS sizes the large library of the last section (large_library.sh; 0 skips it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build-rel}" && pwd)

# mpv comes from the package registry, out of reach inside the private namespace: install it first.
if [ "${BENCH_ONLY:-}" != start ] && ! command -v mpv >/dev/null; then
  apt-get install -y --no-install-recommends mpv >/dev/null || { echo "mpv could not be installed" >&2; exit 1; }
fi
if [ -z "${KELVO_BENCH_IN_NETNS:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  exec env KELVO_BENCH_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$build"
fi

APP=$build/bin/kelvo-desktop
DEVHUB=$build/bin/kelvo-devhub
[ -x "$APP" ] && [ -x "$DEVHUB" ] || { echo "build $build first (kelvo-desktop and kelvo-devhub)" >&2; exit 1; }
only_start=
if [ "${BENCH_ONLY:-}" = start ]; then only_start=1; fi
only_native=
if [ "${BENCH_ONLY:-}" = native ]; then only_native=1; export TREESTAT_THREADS=1; fi
SECONDS_WINDOW=${BENCH_SECONDS:-20}
source "$top/tests/e2e/lib.sh"
source "$top/tests/e2e/shell_lib.sh"
source "$here/bench_lib.sh"
set +e +o pipefail
trap - ERR
base=http://127.0.0.1:17600
results=()
note() { echo "# $*" >&2; }
# row LABEL PROGRAM MPV [NOTE [FLOOR]]
row() { results+=("$(printf '%-52s %9s %9s %9s %s' "$1" "$2" "${5:-}" "$3" "${4:-}")"); }
# PROGRAM / FLOOR, for the note
times() { [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx floor", a / b }'; }
measure() {  # measure LABEL PID -> sets CPU PSS RSS and OWN (the root process alone), prints the per-process lines to stderr
  local out
  out=$(python3 "$here/treestat.py" "$2" "$SECONDS_WINDOW" "$1")
  echo "$out" >&2
  local first
  first=$(head -n1 <<<"$out")
  CPU=$(sed -n 's/.* cpu=\([0-9.]*\).*/\1/p' <<<"$first")
  PSS=$(sed -n 's/.* pss=\([0-9.]*\).*/\1/p' <<<"$first")
  RSS=$(sed -n 's/.* rss=\([0-9.]*\).*/\1/p' <<<"$first")
  OWN=$(sed -n "s/^  .*\[$2\] cpu=\([0-9.]*\).*/\1/p" <<<"$out")
}
# The table so far; the partial runs end with it.
print_results() {
  echo
  printf '%-52s %9s %9s %9s %s\n' "figure" "program" "floor" "mpv" "note"
  printf '%s\n' "${results[@]}"
}

e2e_start_display
shots=${BENCH_SHOTS:-$E2E_TMP/shots}
mkdir -p "$shots"
shot() { import -window "${main:-root}" "$shots/$1.png" 2>/dev/null; }
e2e_start_wm
bench_start_sound bench || exit 1

library=${BENCH_LIBRARY:-$build/devhub-bench-library}
# shellcheck disable=SC2086 # BENCH_DEVHUB_ARGS are words
bench_start_devhub "$E2E_TMP/devhub.log" --data "$E2E_TMP/devhub" --library "$library" ${BENCH_DEVHUB_ARGS:-} || exit 1
curl -s "$hub_http/__devhub/library" >"$E2E_TMP/library.json"
flac=$(jq -r '[.tracks[] | select(.format == "flac")][0].file' "$E2E_TMP/library.json")
[ -f "$flac" ] || flac=$library/$flac
album=$(jq -r '.tracks[0].album' "$E2E_TMP/library.json")
album_artist=$(jq -r '.tracks[0].album_artist' "$E2E_TMP/library.json")

# --- mpv, the reference ---------------------------------------------------------------------------
if [ -z "$only_start" ]; then
mpv --no-config --no-video --no-terminal --loop-file=inf --ao=pulse "$flac" &
mpv_pid=$!
E2E_PIDS+=($mpv_pid)
sleep 2
measure "mpv playing FLAC" "$mpv_pid"
mpv_cpu=$CPU mpv_pss=$PSS mpv_rss=$RSS
kill "$mpv_pid"; wait "$mpv_pid" 2>/dev/null
fi

# --- the floor: the web engine alone, making the pages' requests and drawing the playing rows --------
floor_rest= floor_home= floor_songs= floor_pss_home=
if [ -z "$only_start" ] && [ -x "$build/bin/floor_page" ] && [ -x "$build/bin/status_server" ]; then
  "$build/bin/status_server" 0 >"$E2E_TMP/floor-server.port" 2>/dev/null &
  E2E_PIDS+=($!)
  e2e_until 100 test -s "$E2E_TMP/floor-server.port"
  "$build/bin/floor_page" "$(head -n1 "$E2E_TMP/floor-server.port")" >"$E2E_TMP/floor.log" 2>&1 &
  floor_pid=$!
  E2E_PIDS+=($floor_pid)
  sleep 5
  measure "floor: rest (status poll, hidden side pages)" "$floor_pid"
  floor_rest=$CPU
  kill -USR1 "$floor_pid"; sleep 3
  measure "floor: playing (poll, post, long poll; text and bar)" "$floor_pid"
  floor_home=$CPU floor_pss_home=$PSS
  kill -USR1 "$floor_pid"; sleep 2
  measure "floor: playing row's bars as well" "$floor_pid"
  floor_songs=$CPU
  kill "$floor_pid"; wait "$floor_pid" 2>/dev/null
  sleep 1
elif [ -z "$only_start" ]; then
  note "no floor_page or status_server in $build/bin: no floor column"
fi

# --- start: main window mapped, sign-in page drawn -------------------------------------------------
# The sign-in page's pink "Connect" button lies in the middle of the fixed 1280 x 840 layout.
first_start() {
  local t0 out
  [ "${1:-}" = cached ] || rm -rf "$HOME/.local/share" "$HOME/.cache"
  if [ "${1:-}" != cached ] && [ "${BENCH_COLD:-}" = 1 ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches || { echo "BENCH_COLD needs root" >&2; exit 1; }
  fi
  t0=$(date +%s.%N)
  "$APP" >>"$E2E_TMP/app.log" 2>&1 &
  APP_PID=$!
  E2E_PIDS+=($APP_PID)
  out=$(python3 "$here/xwatch.py" "$t0" "Kelvo Music" 1280 840 560 500 160 60 255 177 207 2000 60)
  MAPPED=$(sed -n 's/^mapped //p' <<<"$out") DRAWN=$(sed -n 's/^drawn //p' <<<"$out")
  # CPU the tree spent up to the drawn page: with fewer cores than the start keeps busy at once,
  # the wall time grows towards this.
  SPENT=$(python3 -c 'import sys, os; sys.path.insert(0, sys.argv[1]); import treestat as t
print("%.2f" % (sum((t.ticks(p)[0] or 0) for p in t.tree(int(sys.argv[2]))) / os.sysconf("SC_CLK_TCK")))' "$here" "$APP_PID")
}
stop_app() {
  kill "$APP_PID" 2>/dev/null
  e2e_until 100 bash -c "! kill -0 $APP_PID 2>/dev/null" || kill -KILL "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
  # the web engine's helpers end with it
  sleep 1
}
starts=${BENCH_STARTS:-3}
cores=$(python3 -c "import os; print(len(os.sched_getaffinity(0)))")
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
# First starts pay what a fresh user's caches hold (Mesa's shader cache, the engine's folders);
# starts that keep the caches of the one before show what is left. The last start runs on.
maps=() draws=() spent=()
for i in $(seq "$starts"); do
  first_start
  maps+=("$MAPPED") draws+=("$DRAWN") spent+=("$SPENT")
  stop_app
done
note "start -> mapped: ${maps[*]} s; -> sign-in drawn: ${draws[*]} s; CPU spent by then: ${spent[*]} s on $cores cores"
row "start -> main window mapped (s, median of $starts)" "$(median "${maps[@]}")" "" "no caches (${maps[*]})"
row "start -> sign-in page drawn (s, median of $starts)" "$(median "${draws[@]}")" "" "no caches, goal <= 0.6 (${draws[*]})"
row "CPU of the tree up to the drawn page (s, median)" "$(median "${spent[@]}")" "" "$cores cores (${spent[*]})"
maps=() draws=()
for i in $(seq "$starts"); do
  first_start cached
  maps+=("$MAPPED") draws+=("$DRAWN")
  [ "$i" = "$starts" ] && [ -z "$only_start" ] || stop_app
done
note "with caches kept: start -> mapped: ${maps[*]} s; -> sign-in drawn: ${draws[*]} s"
row "caches kept: start -> mapped (s, median of $starts)" "$(median "${maps[@]}")" "" "(${maps[*]})"
row "caches kept: start -> sign-in drawn (s, median of $starts)" "$(median "${draws[@]}")" "" "goal <= 0.6 (${draws[*]})"
if [ -n "$only_start" ]; then
  print_results
  exit 0
fi

# --- at rest: the sign-in page, side windows hidden, nothing playing ---------------------------------
e2e_until 300 bash -c "curl -s -o /dev/null $base/control/state" || { echo "no control server" >&2; exit 1; }
sleep 5
main=$(e2e_wait_window "Kelvo Music")
shot signin
measure "at rest (sign-in page)" "$APP_PID"
row "at rest: whole-tree CPU (% of a core)" "$CPU" "$mpv_cpu" "$(times "$CPU" "$floor_rest")" "$floor_rest"
[ -n "$only_native" ] && row "at rest: program process alone" "$OWN" "" "goal <= 0.2"
row "at rest: PSS (MB)" "$PSS" "$mpv_pss" "goal <= 220"
row "at rest: RSS (MB)" "$RSS" "$mpv_rss"

# --- sign in, play an album ---------------------------------------------------------------------------
main=$(e2e_wait_window "Kelvo Music")
timeout 10 xdotool windowactivate --sync "$main" >/dev/null 2>&1
xdotool mousemove --window "$main" 640 478 click 1
xdotool type --delay 10 "$token"
xdotool key Return
e2e_until 300 bash -c "[ \"\$(curl -s $base/control/state | jq -r .stale)\" = false ]" || { echo "sign-in failed" >&2; exit 1; }
sleep 3
measure "signed in, Home, paused" "$APP_PID"
row "signed in, Home, nothing playing: CPU" "$CPU" "" "pss $PSS MB"
[ -n "$only_native" ] && row "signed in, Home, nothing playing: program alone" "$OWN" ""
curl -s -X POST --data "$(jq -nc --arg a "$album" --arg aa "$album_artist" '{action: "playAlbum", albumArtist: $aa, album: $a}')" \
  "$base/control/cmd" >/dev/null
e2e_until 200 bash -c "[ \"\$(curl -s $base/player/status | jq -r .playing)\" = true ]" || { echo "nothing plays" >&2; exit 1; }
sleep 2
shot home
measure "playing, Home" "$APP_PID"
row "playing, Home: CPU" "$CPU" "$mpv_cpu" "$(times "$CPU" "$floor_home")" "$floor_home"
row "playing, Home: PSS (MB)" "$PSS" "$mpv_pss" "goal <= 240" "$floor_pss_home"
if [ -n "$only_native" ]; then
  row "playing, Home: program process alone" "$OWN" "$mpv_cpu" "$(awk -v a="$OWN" -v b="$mpv_cpu" 'BEGIN { if (b > 0) printf "%.2fx mpv, goal <= 1.2x", a / b }')"
  curl -s -X POST --data '{"action":"pause"}' "$base/player/cmd" >/dev/null
  sleep 2
  measure "paused, Home" "$APP_PID"
  row "paused mid-track, Home: CPU" "$CPU" ""
  row "paused mid-track, Home: program process alone" "$OWN" "" "goal <= 0.2"
  stop_app
  print_results
  exit 0
fi
# The navigation column's entries (window coordinates of the fixed layout).
nav() { xdotool mousemove --window "$main" "$1" "$2" click 1 mousemove --window "$main" 1270 830; sleep 2; }
nav ${BENCH_NAV_LIBRARY:-118 142}
nav ${BENCH_NAV_SONGS_TAB:-550 108}
shot songs
measure "playing, Songs" "$APP_PID"
row "playing, song list: CPU" "$CPU" "$mpv_cpu" "$(times "$CPU" "$floor_songs")" "$floor_songs"
nav ${BENCH_NAV_GET:-82 186}
shot get
measure "playing, Get" "$APP_PID"
row "playing, Get: CPU" "$CPU" "$mpv_cpu" "$(times "$CPU" "$floor_home")" "$floor_home"
row "playing, Get: PSS (MB)" "$PSS" "$mpv_pss" "goal <= 260"
xdotool windowminimize "$main" 2>/dev/null
sleep 2
measure "playing, minimized" "$APP_PID"
row "playing, main window minimized: CPU" "$CPU" "$mpv_cpu"

# --- the web application's script and stylesheet --------------------------------------------------------
dist=$top/webui/dist
bytes=$(find "$dist" -maxdepth 2 -name '*.js' -o -maxdepth 2 -name '*.css' | xargs cat 2>/dev/null | wc -c)
row "script + stylesheet (bytes)" "$bytes" "" "goal < 250000"

stop_app

# --- a heavy user's library (a section of its own) ----------------------------------------------------
source "$here/large_library.sh"

print_results
