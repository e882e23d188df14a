#!/usr/bin/env bash
# A day of listening, compressed: the real program signed in to devhub, playing on the Songs list,
# then on Home, then skipping and restarting by repeat one, with its memory, threads, descriptors and
# temporary files sampled at the start of each phase, each minute and at the end (soak.py), and the
# growth per hour by a linear fit. Then the same page on the browser road in Chromium for comparison.
#
#   bench/desktop/soak.sh [BUILD_DIR]        (default: build-rel, a Release build)
#
# SOAK_MINUTES       the Songs phase, the one the goals are about (default 10; 60 for an hour)
# SOAK_HOME_MINUTES  playing on Home (default 3)
# SOAK_SKIPS, SOAK_SKIP_SECONDS   skips on Home, "next" as a media key sends it (default 75, 4 s apart)
# SOAK_REPEATS       restarts by repeat one, each after a seek to the track's last seconds (default 45)
# SOAK_BROWSER=0     leaves out Chromium; SOAK_BROWSER_MINUTES its Songs phase (default SOAK_MINUTES)
# SOAK_PHASES        which phases run, of "songs home skips repeat browser" (default all)
# SOAK_SAMPLE_SECONDS the sampling step (default 60); SOAK_KEEP=DIR keeps the samples and logs there;
# SOAK_WEBUI the built web application devhub serves to Chromium (default webui/dist)
# The growth per hour is fitted after the first 10 minutes of a phase when it lasts 20 or more,
# otherwise after its first 2 (SOAK_WARMUP_MINUTES sets it). It starts its own display (Xvfb,
# openbox), session bus, PulseAudio with a null sink and devhub in a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build-rel}" && pwd)
if [ -z "${KELVO_BENCH_IN_NETNS:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  exec env KELVO_BENCH_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$build"
fi

APP=$build/bin/kelvo-desktop
DEVHUB=$build/bin/kelvo-devhub
[ -x "$APP" ] && [ -x "$DEVHUB" ] || { echo "build $build first (kelvo-desktop and kelvo-devhub)" >&2; exit 1; }
minutes=${SOAK_MINUTES:-10}
home_minutes=${SOAK_HOME_MINUTES:-3}
skips=${SOAK_SKIPS:-75}
skip_seconds=${SOAK_SKIP_SECONDS:-4}
repeats=${SOAK_REPEATS:-45}
browser_minutes=${SOAK_BROWSER_MINUTES:-$minutes}
phases=" ${SOAK_PHASES:-songs home skips repeat browser} "
[ "${SOAK_BROWSER:-1}" = 0 ] && phases=${phases/ browser / }
step=${SOAK_SAMPLE_SECONDS:-60}
warmup=${SOAK_WARMUP_MINUTES:-$(( minutes >= 20 ? 10 : 2 ))}
wants() { [[ $phases == *" $1 "* ]]; }

source "$top/tests/e2e/lib.sh"
source "$top/tests/e2e/shell_lib.sh"
source "$here/bench_lib.sh"
set +e +o pipefail
trap - ERR
keep=${SOAK_KEEP:-}
out=$E2E_TMP/soak
mkdir -p "$out"
finish() {
  if [ -n "$keep" ]; then mkdir -p "$keep" && cp -r "$out"/. "$E2E_TMP"/*.log "$keep"/ 2>/dev/null; fi
  e2e_cleanup
}
trap finish EXIT
base=http://127.0.0.1:17600
note() { echo "# $(date +%T) $*" >&2; }

e2e_start_display
e2e_start_wm
bench_start_sound soak || exit 1
# The program's temporary files go to a folder of their own, so that every file it leaves is counted.
export TMPDIR=$E2E_TMP/tmp
mkdir -p "$TMPDIR"
export SOAK_TEMP_DIRS=$TMPDIR

library=${SOAK_LIBRARY:-$build/devhub-bench-library}
bench_start_devhub "$E2E_TMP/devhub.log" --data "$E2E_TMP/devhub" --library "$library" \
  --webui "${SOAK_WEBUI:-$top/webui/dist}" || exit 1
curl -s "$hub_http/__devhub/library" >"$E2E_TMP/library.json"
album=$(jq -r '.tracks[0].album' "$E2E_TMP/library.json")
album_artist=$(jq -r '.tracks[0].album_artist' "$E2E_TMP/library.json")

# phase NAME: the samples that follow belong to NAME; its first one is taken now.
watcher=
phase() {
  note "phase $1"
  echo "$1" >"$samples.phase"
  [ -n "$watcher" ] && kill -USR1 "$watcher" 2>/dev/null
  sleep 1
}
# The driver's own figures, sampled with the processes: the debug log, devhub's record of calls,
# the play events devhub has taken, and devhub's own memory.
extras() {
  local ph debug calls events
  while sleep 20; do
    ph=$(cat "$samples.phase" 2>/dev/null)
    debug=$(curl -s -m 5 "$base/control/debug" | jq '.toastLog | length' 2>/dev/null)
    calls=$(curl -s -m 5 "$hub_http/__devhub/calls" | jq 'length' 2>/dev/null)
    events=$(curl -s -m 5 "$hub_http/__devhub/calls?path=/play-events" | jq 'length' 2>/dev/null)
    {
      echo "debug_log_lines ${debug:-0}"
      echo "devhub_calls ${calls:-0}"
      echo "devhub_play_event_posts ${events:-0}"
      echo "devhub_pss_mb $(awk '/^Pss:/ { printf "%.1f", $2 / 1024 }' "/proc/$hub_pid/smaps_rollup")"
      echo "devhub_fds $(ls "/proc/$hub_pid/fd" | wc -l)"
    } >"$samples.extra.$ph.new" && mv "$samples.extra.$ph.new" "$samples.extra.$ph"
  done
}
status() { curl -s -m 5 "$base/player/status"; }

# --- the program ------------------------------------------------------------------------------------
native_phases=
for p in songs home skips repeat; do wants "$p" && native_phases=1; done
if [ -n "$native_phases" ]; then
  samples=$out/program.jsonl
  "$APP" >>"$E2E_TMP/app.log" 2>&1 &
  APP_PID=$!
  E2E_PIDS+=($APP_PID)
  python3 "$here/soak.py" watch "$APP_PID" "$samples" "$step" &
  watcher=$!
  E2E_PIDS+=($watcher)
  extras &
  E2E_PIDS+=($!)
  bench_enter_token || exit 1
  xdotool key Return
  e2e_until 300 bash -c "[ \"\$(curl -s $base/control/state | jq -r .stale)\" = false ]" || { echo "sign-in failed" >&2; exit 1; }
  sleep 3
  # The navigation column's entries (window coordinates of the fixed 1280 x 840 layout).
  nav() { xdotool mousemove --window "$main" "$1" "$2" click 1 mousemove --window "$main" 1270 830; sleep 2; }
  curl -s -X POST --data "$(jq -nc --arg a "$album" --arg aa "$album_artist" '{action: "playAlbum", albumArtist: $aa, album: $a}')" \
    "$base/control/cmd" >/dev/null
  e2e_until 200 bash -c "[ \"\$(curl -s $base/player/status | jq -r .playing)\" = true ]" || { echo "nothing plays" >&2; exit 1; }

  if wants songs; then
    nav ${SOAK_NAV_LIBRARY:-118 142}
    nav ${SOAK_NAV_SONGS_TAB:-550 108}
    import -window "$main" "$out/songs.png" 2>/dev/null
    phase songs
    sleep $(( minutes * 60 ))  # the album goes on, hand-over after hand-over
  fi
  if wants home || wants skips || wants repeat; then
    nav ${SOAK_NAV_HOME:-118 100}
    import -window "$main" "$out/home.png" 2>/dev/null
  fi
  if wants home; then
    phase home
    sleep $(( home_minutes * 60 ))
  fi
  if wants skips; then
    phase skips
    for i in $(seq "$skips"); do
      curl -s -X POST --data '{"action":"next"}' "$base/control/cmd" >/dev/null
      sleep "$skip_seconds"
    done
    sleep 5
  fi
  if wants repeat; then
    phase repeat
    curl -s -X POST --data '{"action":"repeat"}' "$base/control/cmd" >/dev/null
    sleep 1
    done_restarts=0
    for i in $(seq "$repeats"); do
      duration=$(status | jq -r .duration)
      curl -s -X POST --data "{\"action\":\"seek\",\"value\":$(awk -v d="$duration" 'BEGIN { print (d > 3 ? d - 2 : 0) }')}" \
        "$base/control/cmd" >/dev/null
      # The restart: the position comes back to the track's start (a load of the same stream).
      sleep 1
      e2e_until 100 bash -c "[ \"\$(curl -s $base/player/status | jq -r '.position < 1 and .playing')\" = true ]" &&
        done_restarts=$((done_restarts + 1))
      sleep 1
    done
    curl -s -X POST --data '{"action":"repeat"}' "$base/control/cmd" >/dev/null
    note "restarts by repeat one seen: $done_restarts of $repeats"
  fi
  phase end
  sleep 2
  # Commands left in the queue: the page's long poll takes every command at once, so a poll of
  # our own must find none waiting and wait out its time.
  left=$(curl -s -m 3 "$base/control/commands" | jq 'length' 2>/dev/null)
  note "commands waiting in the queue at the end: ${left:-none (the poll waited)}"
  kill "$watcher"; wait "$watcher" 2>/dev/null
  watcher=
  kill "$APP_PID"
  e2e_until 100 bash -c "! kill -0 $APP_PID 2>/dev/null" || kill -KILL "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
  sleep 1
  left_files=$(find "$TMPDIR" -type f | wc -l)
  note "files left in the program's temporary folder after it ended: $left_files"
fi

# --- the browser road: the same page in Chromium -----------------------------------------------------
if wants browser; then
  samples=$out/browser.jsonl
  KELVO_SOAK_TOKEN=$token SOAK_HOME_MINUTES=$home_minutes node "$here/soak-browser.mjs" "$hub_http" "$browser_minutes" "$samples" "$skips" "$skip_seconds" \
    >"$E2E_TMP/browser.log" 2>&1 &
  browser_pid=$!
  E2E_PIDS+=($browser_pid)
  # The browser's own tree, without the driver: Chromium's first process under node.
  e2e_until 600 bash -c "pgrep -P $browser_pid -x chromium >/dev/null" || { echo "Chromium did not start" >&2; exit 1; }
  chromium_pid=$(pgrep -P "$browser_pid" -x chromium | head -n1)
  SOAK_TEMP_DIRS= python3 "$here/soak.py" watch "$chromium_pid" "$samples" "$step" &
  watcher=$!
  E2E_PIDS+=($watcher)
  # The driver names the phases itself; it signals the watcher through the phase file's mark.
  echo "$watcher" >"$samples.watcher"
  wait "$browser_pid"
  note "browser road: $(tail -n 3 "$E2E_TMP/browser.log" | tr '\n' ' ')"
  kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null
fi

# --- the tables ----------------------------------------------------------------------------------------
warm_s=$(( warmup * 60 ))
for f in "$out"/program.jsonl "$out"/browser.jsonl; do
  [ -s "$f" ] || continue
  echo
  echo "######## $(basename "$f" .jsonl)"
  python3 "$here/soak.py" report "$f" "$warm_s"
done

echo
python3 "$here/soak.py" goals "$out/program.jsonl" "$out/browser.jsonl" "$minutes" "$warm_s" "$skips" "$skip_seconds" \
  "$repeats" "${left_files:--}" "${left:-0}"
