#!/usr/bin/env bash
# The real program against devhub, with sound: sign in by typing the device token, the sign-in
# survives a restart, an album plays through the native player (the recorded tone is the track's),
# seek and volume reach the player, the end of a track hands over to the next without a new load,
# the media keys skip, the mini player shows and drives the track, the settings page's output
# device choice reaches the player, the DJ plays its first row and reports it played, a book goes on
# with its next chapter and saves its progress, and the full-screen player shows the lyrics and
# the visualiser. Screenshots go to ARTIFACTS_DIR/real.
#
#   real_playback.sh APP DEVHUB LIBRARY_DIR ARTIFACTS_DIR
#
# The program's hub is https://localhost:8443 (a build setting), so devhub takes that port.
# Sound: a private PulseAudio with a null sink; ALSA's default device goes to it through the
# private home's .asoundrc, and the sink's monitor is recorded. Skipped (77) only when no sound
# server can be started here.
APP=$1
DEVHUB=$2
LIBRARY=$3
artifacts=${4:-/tmp}/real
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/shell_lib.sh"
source "$here/tone.sh"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
mkdir -p "$artifacts"
base=http://127.0.0.1:17600

fail() {
  echo "FAIL: $*"
  echo "--- app.log (without the sound libraries' probing)"
  grep -v -e '^ALSA lib' -e '[Jj]ack' -e 'Cannot connect to server' "$E2E_TMP/app.log" | tail -n 60 || true
  echo "--- devhub.log"
  tail -n 20 "$E2E_TMP/devhub.log" || true
  [ -n "${APP_PID:-}" ] && stop_app
  exit 1
}
trap 'fail "line $LINENO: $BASH_COMMAND ended with $?"' ERR
skip() { echo "SKIP: $*"; exit 77; }
started=$(date +%s)
ok() { echo "ok ($(($(date +%s) - started)) s): $*"; }

for tool in pulseaudio parec pactl playerctl xdotool import jq curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

e2e_start_display
e2e_start_wm

# --- sound: a private PulseAudio whose default sink is a null sink -------------------------------
sink=kelvo_e2e
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --load="module-native-protocol-unix" --load="module-null-sink sink_name=$sink" \
  >"$E2E_TMP/pulse.log" 2>&1 &
E2E_PIDS+=($!)
e2e_until 100 pactl info >/dev/null 2>&1 || skip "no PulseAudio server could be started: $(tail -n 5 "$E2E_TMP/pulse.log")"
pactl set-default-sink "$sink"
cat >"$HOME/.asoundrc" <<'EOF'
pcm.!default { type pulse }
ctl.!default { type pulse }
EOF

# Records about 1.2 s of what the sink plays into $E2E_TMP/$1.raw (48 kHz, mono, 16 bit).
record() {
  timeout 1.2 parec -d "$sink.monitor" --raw --format=s16le --rate=48000 --channels=1 >"$E2E_TMP/$1.raw" || true
}
# Prints "<share of the tone $2 Hz in the recording $1> <rms>".
tone_of() { tone_share "$E2E_TMP/$1.raw" 48000 "$2"; }
# Succeeds when the awk expression $1 is true (numbers compared without starting Python).
holds() { awk "BEGIN { exit !($1) }"; }
# After a seek to $1 sent at $2 (date +%s.%N): the position is at the target or past it by no more
# than the time since, as a playing track moves on however late this looks.
after_seek() { local p; p=$(status | jq .position); holds "$p >= $1 && $p < $1 + $(date +%s.%N) - $2 + 1"; }
# Counts the pixels of a screenshot near a colour: count_near PNG R G B FUZZ_PERCENT.
count_near() {
  convert "$1" -alpha off -fuzz "$5%" -fill black +opaque "rgb($2,$3,$4)" -fill white -opaque "rgb($2,$3,$4)" \
    -colorspace gray -format '%[fx:round(mean*w*h)]\n' info:
}
# Waits until the sink plays a tone: of $1 Hz when given (a book has no track to look up), else of
# the track that the page names, asked again before each try (the sound lags the status a little,
# and on a slow machine a short track may end meanwhile). Leaves that track in $heard_id and the
# last "share rms" in $heard.
heard="" heard_id=""
until_tone() {
  local freq=${1:-} what share
  for i in 1 2 3 4 5 6; do
    if [ -n "${1:-}" ]; then
      what="$freq Hz"
    else
      heard_id=$(state | jq .track.id)
      freq=$(track_field "$heard_id" frequency)
      what="track $heard_id, $freq Hz"
    fi
    record "tone-$freq-$i"
    heard=$(tone_of "tone-$freq-$i" "$freq")
    read -r share _ <<<"$heard"
    holds "$share > 0.8" && return 0
  done
  heard="$heard ($what)"
  return 1
}

# --- devhub on the hub's port ------------------------------------------------------------------------
# Another run on this machine (not under this ctest's resource locks) may hold the fixed ports
# for a while; wait for them rather than talk to its processes.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
e2e_until 1200 port_free 8443 || fail "port 8443 stays taken; the program's hub must be there"
"$DEVHUB" --port 8443 --http-port 0 --data "$E2E_TMP/devhub" --library "$LIBRARY" >"$E2E_TMP/devhub.log" 2>&1 &
E2E_PIDS+=($!)
e2e_until 1200 grep -q 'devhub: ready' "$E2E_TMP/devhub.log" || fail "devhub did not start"
hub_http=http://127.0.0.1:$(sed -n 's/^devhub: ready https=[0-9]* http=\([0-9]*\).*/\1/p' "$E2E_TMP/devhub.log")
token=$(sed -n 's/.*device token "\(.*\)".*/\1/p' "$E2E_TMP/devhub.log")
[ -n "$token" ] || fail "devhub printed no device token"
curl -s "$hub_http/__devhub/library" >"$E2E_TMP/library.json"
# The album of the library's first track, in the order an album plays: disc, then track number.
album=$(jq -r '.tracks[0].album' "$E2E_TMP/library.json")
album_artist=$(jq -r '.tracks[0].album_artist' "$E2E_TMP/library.json")
mapfile -t album_ids < <(jq -r --arg a "$album" --arg aa "$album_artist" \
  '[.tracks[] | select(.in_library and .album == $a and .album_artist == $aa)]
   | sort_by(.disc_no // 0, .track_no // 0) | .[].id' "$E2E_TMP/library.json")
[ "${#album_ids[@]}" -ge 4 ] || fail "the album '$album' has fewer than 4 tracks: ${album_ids[*]}"
track_field() { jq -r --argjson id "$1" ".tracks[] | select(.id == \$id) | .$2" "$E2E_TMP/library.json"; }
clear_calls() { curl -s -X DELETE "$hub_http/__devhub/calls" >/dev/null; }
# The album track after $1 (the queue goes round at the album's end).
next_of() {
  local i
  for i in "${!album_ids[@]}"; do
    [ "${album_ids[$i]}" = "$1" ] && { echo "${album_ids[$(((i + 1) % ${#album_ids[@]}))]}"; return; }
  done
}
echo "album '$album' by '$album_artist': tracks ${album_ids[*]}"

status() { curl -s "$base/player/status"; }
state() { curl -s "$base/control/state"; }
cmd() { curl -s -o /dev/null -w '%{http_code}' -X POST --data "$1" "$base/control/cmd"; }
state_is() { [ "$(state | jq -r "$1")" = "$2" ]; }
status_is() { [ "$(status | jq -r "$1")" = "$2" ]; }
hub_calls() { curl -s "$hub_http/__devhub/calls?path=$1"; }
# The play events devhub received, one "type track_id" a line, oldest first.
play_events() {
  hub_calls /play-events | jq -r '.[] | select(.method == "POST") | .body.events[] | "\(.event_type) \(.track_id)"'
}
# Each argument is one "type track_id" that devhub must have received since its record was last
# cleared. The page sends a track's closing event and the next one's "start" at once, so they may
# arrive in either order. The record is durable: on a slow machine a short track may already have
# given way to the next when a step looks, so the steps read it rather than sample the state.
has_events() {
  local events want
  events=$(play_events)
  for want in "$@"; do grep -qx -- "$want" <<<"$events" || return 1; done
}

# Starts the program and waits until its own control server answers on 17600. Programs of other
# test runs on this machine use that port too: when one took it first, ours cannot listen; it is
# stopped and started again once the port is free.
owns_port() { ss -ltnpH "sport = :17600" 2>/dev/null | grep -q "pid=$APP_PID,"; }
start_app() {
  local attempt
  for attempt in 1 2 3 4 5; do
    e2e_until 1200 port_free 17600 || fail "port 17600 stays taken by another program"
    : >"$E2E_TMP/app.log"
    e2e_start_app
    for _ in $(seq 300); do
      owns_port && return 0
      grep -q 'cannot listen on 127.0.0.1:17600' "$E2E_TMP/app.log" && break
      kill -0 "$APP_PID" 2>/dev/null || fail "the program ended at start"
      sleep 0.1
    done
    echo "note: port 17600 was taken; starting the program again"
    stop_app
  done
  fail "the program's control server did not get port 17600"
}
# Ends the program without asking it (for a retry and at the end of a failed run).
stop_app() {
  kill "$APP_PID" 2>/dev/null || true
  e2e_until 100 bash -c "! kill -0 $APP_PID 2>/dev/null" || kill -KILL "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
}

# Quits through the tray's "Quit" and waits for the process and its control server to end.
quit_app() {
  e2e_tray_click "Quit" || fail "cannot click the tray's Quit"
  e2e_until 200 bash -c "! kill -0 $APP_PID 2>/dev/null" || fail "Quit did not end the program"
  wait "$APP_PID" || fail "the program ended with status $?"
  e2e_until 100 bash -c "! curl -s -o /dev/null --max-time 1 $base/control/state" || fail "port 17600 still answers"
}

# --- 1. sign in by typing the token; it survives a restart -------------------------------------------
start_app
main=$(e2e_wait_window "Kelvo Music") || fail "no main window"
# The sign-in page: the token field is in the middle of the fixed 1280 x 840 layout.
shot="$artifacts/real-signin.png"
for _ in $(seq 60); do
  import -window "$main" "$shot" 2>/dev/null || true
  [ "$(count_near "$shot" 255 177 207 8)" -gt 2000 ] && break  # the pink "Connect" button
  sleep 0.5
done
state_is .stale true || fail "the page posts a state before sign-in: $(state)"
timeout 10 xdotool windowactivate --sync "$main" || echo "note: the main window did not take the focus"
xdotool mousemove --window "$main" 640 478 click 1
xdotool type --delay 20 "$token"
xdotool key Return
# Signed in: the control bridge posts the state every second, the library came from the hub with
# the token, and the page shows it (cards load their artwork).
e2e_until 200 state_is .stale false || fail "no state posts after typing the token"
calls=$(hub_calls /library/tracks)
[ "$(jq '[.[] | select(.method == "GET" and .token_ok)] | length' <<<"$calls")" -ge 1 ] ||
  fail "the library was not loaded with the token: $calls"
e2e_until 100 bash -c "[ \"\$(curl -s '$hub_http/__devhub/calls?path=/art/' | jq length)\" -ge 4 ]" ||
  fail "the library's artwork was not loaded"
import -window "$main" "$artifacts/real-library.png"
ok "typing the token signs in; the library loads and shows"

quit_app
curl -s -X DELETE "$hub_http/__devhub/calls" >/dev/null
start_app
main=$(e2e_wait_window "Kelvo Music") || fail "no main window after the restart"
e2e_until 300 state_is .stale false || fail "not signed in after the restart: $(state)"
calls=$(hub_calls /library/tracks)
[ "$(jq '[.[] | select(.method == "GET" and .token_ok)] | length' <<<"$calls")" -ge 1 ] ||
  fail "the library was not loaded after the restart: $calls"
ok "the sign-in survives a restart"

# --- 2. an album plays through the native player ------------------------------------------------------
# The tracks are 10 to 30 s long and the machine may be slow, so every step below names its tracks
# from what plays at its start rather than from a fixed plan.
first=${album_ids[0]}
[ "$(cmd "$(jq -nc --arg a "$album" --arg aa "$album_artist" '{action: "playAlbum", albumArtist: $aa, album: $a}')")" = 204 ] ||
  fail "playAlbum was not queued"
e2e_until 100 status_is .playing true || fail "the player does not play: $(status)"
e2e_until 300 state_is .track.id "$first" || fail "the page does not name the album's first track: $(state)"
p1=$(status | jq .position)
e2e_until 300 bash -c "[ \"\$(curl -s $base/player/status | jq '.position > $p1')\" = true ]" || fail "the position does not advance: $(status)"
until_tone || fail "the sink does not play the first track's tone: $heard"
[ "$heard_id" = "$first" ] || fail "track $heard_id plays, not the album's first"
read -r _ loud <<<"$heard"
ok "playAlbum plays track $first: tone share and rms $heard"
import -window "$main" "$artifacts/real-main-playing.png"

# --- 6. seek and volume reach the player ---------------------------------------------------------------
sent=$(date +%s.%N)
[ "$(cmd '{"action":"seek","value":12}')" = 204 ] || fail "seek was not queued"
e2e_until 300 after_seek 12 "$sent" || fail "the seek did not reach the player: $(status)"
ok "seek moves the position to $(status | jq .position)"
[ "$(cmd '{"action":"volume","value":0.3}')" = 204 ] || fail "volume was not queued"
e2e_until 300 state_is .volume 0.3 || fail "the page did not take the volume: $(state)"
quiet=""
for i in 1 2 3 4; do
  record "volume-$i"
  read -r _ quiet <<<"$(tone_of "volume-$i" "$(track_field "$first" frequency)")"
  holds "0.2 < $quiet / $loud && $quiet / $loud < 0.4" && break
  quiet=""
done
[ -n "$quiet" ] || fail "the level did not drop to 0.3: rms $loud before, $(tone_of volume-4 "$(track_field "$first" frequency)") after"
ok "volume 0.3: rms $loud -> $quiet"
cmd '{"action":"volume","value":1}' >/dev/null
e2e_until 300 state_is .volume 1 || fail "the volume did not return to 1"
sent=$(date +%s.%N)
[ "$(cmd '{"action":"seek","value":1}')" = 204 ] || fail "seek was not queued"
e2e_until 300 after_seek 1 "$sent" || fail "the seek back did not reach the player: $(status)"
ok "seek back to $(status | jq .position)"

# --- 3. the end of a track hands over to the next -------------------------------------------------------
clear_calls
current=$(state | jq .track.id)
following=$(next_of "$current")
read -r gen duration <<<"$(status | jq -r '"\(.trackGen) \(.duration)"')"
[ "$(cmd "$(jq -nc --argjson d "$duration" '{action: "seek", value: ($d - 2)}')")" = 204 ] ||
  fail "the seek to the end of track $current was not queued"
# Only a hand-over to the preloaded track raises trackGen; a load of the next track would not.
e2e_until 100 bash -c "[ \"\$(curl -s $base/player/status | jq '.trackGen > $gen')\" = true ]" ||
  fail "no hand-over at the end of track $current: $(status)"
e2e_until 100 has_events "complete $current" "start $following" || fail "devhub's play events: $(play_events | tr '\n' ',')"
until_tone || fail "the sink does not play the next track's tone: $heard"
[ "$heard_id" != "$current" ] || fail "track $current still plays"
ok "track $current ends, track $following follows without a gap (trackGen $gen -> $(status | jq .trackGen))"

# --- 4. the media keys skip -----------------------------------------------------------------------------
clear_calls
current=$(state | jq .track.id)
following=$(next_of "$current")
gen=$(status | jq .trackGen)
playerctl -p kelvo_music next
e2e_until 100 has_events "skip $current" "start $following" || fail "devhub's play events after next: $(play_events | tr '\n' ',')"
# A skip loads the next track: trackGen counts only the hand-overs, here those of tracks that ended
# on their own since (none, unless the machine is very slow).
e2e_until 300 bash -c "[ \"\$(curl -s $base/player/status | jq .trackGen)\" = \$(($gen + \$(curl -s '$hub_http/__devhub/calls?path=/play-events' | jq '[.[] | select(.method == \"POST\") | .body.events[] | select(.event_type == \"complete\")] | length'))) ]" ||
  fail "a skip changed trackGen: $(status), events $(play_events | tr '\n' ',')"
until_tone || fail "the sink does not play the next track's tone: $heard"
[ "$heard_id" != "$current" ] || fail "track $current still plays"
ok "playerctl next skips from track $current to track $following"

# --- 5. the mini player shows the track and drives it ----------------------------------------------------
mini=$(e2e_until 600 e2e_window_of_size 420 128) || fail "no mini window"
curl -s -X POST "$base/mini/toggle" >/dev/null
e2e_until 100 e2e_is_viewable "$mini" || fail "the mini window did not show"
# The page polls the state every 500 ms: the artwork and the accent-coloured progress fill appear.
# A window shown for the first time may take long to be drawn on a loaded machine; the bound only
# ends a hang.
shot="$artifacts/real-mini.png"
shown=0
for _ in $(seq 120); do
  import -window "$mini" "$shot" 2>/dev/null || true
  if [ "$(count_near "$shot" 255 177 207 10)" -gt 10 ] && [ "$(count_near "$shot" 34 34 34 1)" -lt 3000 ]; then
    shown=1
    break
  fi
  sleep 0.5
done
[ "$shown" = 1 ] || fail "the mini player shows no track (see $shot)"
# Its "next" button: fourth of the five transport buttons, right of the play button.
current=$(state | jq .track.id)
following=$(next_of "$current")
clear_calls
xdotool mousemove --window "$mini" 268 94 click 1
e2e_until 100 has_events "skip $current" "start $following" || fail "devhub's play events after the mini's next: $(play_events | tr '\n' ',')"
until_tone || fail "the sink does not play the next track's tone: $heard"
[ "$heard_id" != "$current" ] || fail "track $current still plays"
ok "the mini player shows the track and its next button skips from track $current to track $following"
curl -s -X POST "$base/mini/toggle" >/dev/null
e2e_until 100 e2e_is_unmapped "$mini" || fail "the mini window did not hide"

# --- 7. the settings page's output device ------------------------------------------------------------------
devices=$(curl -s "$base/player/devices")
[ "$(jq -r .current <<<"$devices")" = "" ] || fail "the device is not the system default at start: $devices"
choice=pulse
# Clicks the main window at ($1, $2) until its screenshot ($3) shows the colour run that
# find_run.py looks for (the remaining arguments); prints where the run is. A click may only give
# the window the focus, so it is repeated.
click_until_found() {
  local x=$1 y=$2 shot=$3 _
  shift 3
  for _ in $(seq 10); do
    xdotool mousemove --window "$main" "$x" "$y" click 1
    sleep 0.5
    import -window "$main" "$shot" 2>/dev/null || true
    python3 "$here/find_run.py" "$shot" "$@" && return 0
  done
  return 1
}

index=$(jq --arg c "$choice" '.devices | index($c)' <<<"$devices")
[ "$index" != null ] || fail "the player lists no '$choice' device: $devices"
timeout 10 xdotool windowactivate --sync "$main" || echo "note: the main window did not take the focus"
# The settings gear in the user line; a click may only give the window the focus, so it is repeated
# until the page shows. The selector "Play through" is found by its grey: the widest run of it in
# the band where it sits.
shot="$artifacts/real-settings.png"
at=$(click_until_found 210 719 "$shot" 52 52 52 3 360 440 120) || fail "no output selector on the settings page (see $shot)"
read -r sx sy <<<"$at"
current_device() { [ "$(curl -s "$base/player/devices" | jq -r .current)" = "$choice" ]; }
for _ in 1 2 3; do
  xdotool mousemove --window "$main" "$sx" "$sy" click 1
  sleep 1  # the choice list opens as a menu of the window system; nothing to wait on but its drawing
  import -window root "$artifacts/real-settings-devices.png" 2>/dev/null || true
  # First choice "System default", then the devices in the player's order.
  for _ in $(seq 0 "$index"); do xdotool key Down; done
  xdotool key Return
  e2e_until 300 current_device && break
done
current_device || fail "the choice did not reach the player: $(curl -s "$base/player/devices")"
e2e_until 300 status_is .playing true || fail "not playing after the device change: $(status)"
until_tone || fail "no sound on '$choice': $heard"
ok "choosing '$choice' on the settings page reaches the player, which plays on"

# --- the DJ: the station's first ready row plays, and its end is reported as played -------------------------
api() { curl -s -H "Authorization: Bearer $token" "$hub_http/api$1"; }
# The album is paused first. A fetch of its own may still be on its way (a preload announced just
# before the pause), so the DJ's streams are told apart by track: the first stream after the start
# that is not one of the album's tracks must be the station's first ready row.
cmd '{"action":"toggle"}' >/dev/null
e2e_until 300 status_is .playing false || fail "the album did not pause: $(status)"
clear_calls
is_album_track() { local id; for id in "${album_ids[@]}"; do [ "$id" = "$1" ] && return 0; done; return 1; }
dj_streams() {
  local path
  for path in $(hub_calls /stream/ | jq -r '.[].path'); do is_album_track "${path#/stream/}" || echo "$path"; done
}
# "Radio" in the navigation, then the page's one accent-filled button, "Start the DJ".
shot="$artifacts/real-radio-start.png"
at=$(click_until_found 92 229 "$shot" 255 177 207 6 60 400 120) || fail "no \"Start the DJ\" button on the radio page (see $shot)"
read -r sx sy <<<"$at"
xdotool mousemove --window "$main" "$sx" "$sy" click 1
station_row() {
  station=$(api /radio/current)
  row=$(jq -c '[.tracks[]? | select(.state == "ready" and .track_id != null)] | sort_by(.position) | .[0]' <<<"$station")
  row_track=$(jq .track_id <<<"$row")
  [ "$row_track" != null ] && [ -n "$row_track" ]
}
streamed() { hub_calls /stream/ | jq -e --arg p "/stream/$1" 'any(.[]; .path == $p)' >/dev/null; }
dj_started() {
  station_row || return 1
  if is_album_track "$row_track"; then streamed "$row_track"; else [ -n "$(dj_streams)" ]; fi
}
e2e_until 300 dj_started || fail "the DJ started no stream: $station; streams $(hub_calls /stream/ | jq -c '[.[].path]')"
# A station that starts with a track of the paused album streams it again; otherwise its first
# stream is the first that is not the album's.
is_album_track "$row_track" || [ "$(dj_streams | head -n 1)" = "/stream/$row_track" ] ||
  fail "the first stream is not the first ready row's ($row): $(hub_calls /stream/ | jq -c '[.[].path]')"
e2e_until 100 state_is .track.id "$row_track" || fail "the page does not name the station's first row: $(state)"
until_tone || fail "the sink does not play the station's first row: $heard"
import -window "$main" "$artifacts/real-radio.png" 2>/dev/null || true
ok "the DJ plays the station's first ready row (track $row_track)"
duration=$(status | jq .duration)
cmd "$(jq -nc --argjson d "$duration" '{action: "seek", value: ($d - 2)}')" >/dev/null
station_id=$(jq .id <<<"$station")
e2e_until 200 bash -c "curl -s '$hub_http/__devhub/calls?path=/radio/$station_id/played' | jq -e --argjson r '$(jq .row_id <<<"$row")' 'any(.[]; .method == \"POST\" and .body.row_id == \$r)' >/dev/null" ||
  fail "no played report for row $row: $(hub_calls /radio/ | jq -c '[.[] | {method, path, body}]')"
ok "the end of the row is reported to the station as played"

# --- a book with one stream per chapter: the next chapter's stream follows, progress reaches devhub -----------
book_title="Echoes Under Glass"
book_id=$(api /books/library | jq --arg t "$book_title" '.[] | select(.title == $t) | .id')
[ -n "$book_id" ] || fail "devhub's book library has no '$book_title'"
chapter_freq() { jq --arg t "$book_title" ".books[] | select(.title == \$t) | .chapters[$1].frequency" "$E2E_TMP/library.json"; }
chapter_calls() { hub_calls "/books/library/$book_id/"; }
clear_calls
# Library, its "Audiobooks" tab, the author's card, the second book of the series, its first chapter:
# places in the fixed layout; the page answers each within a moment.
for at in "118 141" "774 108" "405 233" "594 408" "419 395"; do
  read -r x y <<<"$at"
  xdotool mousemove --window "$main" "$x" "$y" click 1
  sleep 1
done
e2e_until 100 bash -c "curl -s '$hub_http/__devhub/calls?path=/books/library/$book_id/chapters/0/stream' | jq -e 'length > 0' >/dev/null" ||
  fail "the first chapter of '$book_title' was not streamed: $(hub_calls /books/ | jq -c '[.[].path]')"
until_tone "$(chapter_freq 0)" || fail "the sink does not play the first chapter: $heard"
import -window "$main" "$artifacts/real-book.png" 2>/dev/null || true
ok "the book's first chapter plays"
e2e_until 300 state_is .duration "$(jq --arg t "$book_title" '.books[] | select(.title == $t) | .chapters[0].duration_sec' "$E2E_TMP/library.json")" ||
  fail "the page does not show the chapter's length: $(state)"
cmd "$(jq -nc --argjson d "$(state | jq .duration)" '{action: "seek", value: ($d - 2)}')" >/dev/null
e2e_until 200 bash -c "curl -s '$hub_http/__devhub/calls?path=/books/library/$book_id/chapters/1/stream' | jq -e 'length > 0' >/dev/null" ||
  fail "the next chapter's stream did not follow: $(chapter_calls | jq -c '[.[] | {method, path, body}]')"
until_tone "$(chapter_freq 1)" || fail "the sink does not play the second chapter: $heard"
e2e_until 100 bash -c "curl -s '$hub_http/__devhub/calls?path=/books/library/$book_id/progress' | jq -e 'any(.[]; .method == \"PUT\" and .body.chapter_idx == 1)' >/dev/null" ||
  fail "no progress for the second chapter: $(chapter_calls | jq -c '[.[] | {method, path, body}]')"
ok "the chapter's end brings the next chapter's stream, and its progress reaches devhub"

# --- the full-screen player: lyrics and the visualiser ------------------------------------------------------
# Counts the pixels of a screenshot that are nearly black.
count_dark() { convert "$1" -alpha off -colorspace gray -threshold 1.5% -negate -format '%[fx:round(mean*w*h)]\n' info:; }
synced=$(jq '[.tracks[] | select(.in_library and .id % 4 == 1)] | .[0].id' "$E2E_TMP/library.json")  # synced lyrics
clear_calls
cmd "{\"action\":\"playTrack\",\"id\":$synced}" >/dev/null
e2e_until 100 state_is .track.id "$synced" || fail "playTrack did not play track $synced: $(state)"
# The bar's full-screen button; the page asks for the document's full screen, which fills the screen.
xdotool mousemove --window "$main" 1246 797 click 1
fills_screen() { eval "$(xdotool getwindowgeometry --shell "$main")" && [ "$WIDTH" = 1920 ] && [ "$HEIGHT" = 1080 ]; }
e2e_until 100 fills_screen || fail "the full-screen player does not fill the screen: $(xdotool getwindowgeometry "$main")"
sleep 1  # the view's entrance; nothing to wait on but its drawing
import -window "$main" "$artifacts/real-fullscreen.png"
before=$(count_near "$artifacts/real-fullscreen.png" 255 177 207 8)
# "Lyrics" at the top right: the track's lyrics are fetched and the button lights up in the accent.
xdotool mousemove --window "$main" 1799 41 click 1
e2e_until 100 bash -c "curl -s '$hub_http/__devhub/calls?path=/track/$synced/lyrics' | jq -e 'length > 0' >/dev/null" ||
  fail "the lyrics of track $synced were not fetched"
lit=0
for _ in $(seq 120); do
  sleep 0.5
  import -window "$main" "$artifacts/real-lyrics.png"
  [ "$(count_near "$artifacts/real-lyrics.png" 255 177 207 8)" -gt $((before + 1000)) ] && { lit=1; break; }
done
[ "$lit" = 1 ] || fail "the lyrics view did not open (see $artifacts/real-lyrics.png)"
ok "the full-screen player shows the lyrics of track $synced"
# Lyrics off; a double-click on the artwork puts the visualiser, drawn on black, in its place.
xdotool mousemove --window "$main" 1799 41 click 1
sleep 0.5
xdotool mousemove --window "$main" 959 438 click --repeat 2 --delay 80 1
drawn=0
for _ in $(seq 120); do
  sleep 0.5
  import -window "$main" "$artifacts/real-visualiser.png"
  [ "$(count_dark "$artifacts/real-visualiser.png")" -gt 100000 ] && { drawn=1; break; }
done
[ "$drawn" = 1 ] || fail "the visualiser did not show (see $artifacts/real-visualiser.png)"
ok "a double-click shows the visualiser"
xdotool key Escape
leaves_screen() { ! fills_screen; }
e2e_until 100 leaves_screen || fail "Escape did not leave the full screen"
ok "Escape leaves the full screen"

quit_app
ok "the tray's Quit ends the program with status 0"
