#!/usr/bin/env bash
# Sections of player_bench on a private PulseAudio daemon with a null sink, set up as the real-time
# test sets it up: 6 (CPU ticks at rest, the default), listing every 2 s the sink's state and
# whether the player's stream is corked; 7 (thread by thread while a FLAC plays), followed by mpv
# playing the same file on the same daemon for the same 20 s; 8 (what the sink's monitor heard).
#   on_pulse.sh PLAYER_BENCH WORK_DIR [SECTIONS]
set -euo pipefail
bench=$1
work=$2
sections=${3:-6}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
pulse=""
cleanup() {
  [ -n "$pulse" ] && kill "$pulse" 2>/dev/null && wait "$pulse" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export HOME=$dir XDG_RUNTIME_DIR=$dir PULSE_RUNTIME_PATH=$dir/pulse
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes --log-target=stderr \
  -L "module-null-sink sink_name=kelvo_null" \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" 2>"$dir/pulse.log" &
pulse=$!
for _ in $(seq 100); do [ -S "$dir/native" ] && break; sleep 0.1; done
export PULSE_SERVER=unix:$dir/native JACK_NO_START_SERVER=1
printf 'autospawn = no\n' >"$dir/client.conf"
export PULSE_CLIENTCONFIG=$dir/client.conf
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$dir/.asoundrc"
"$bench" "$work" "$sections" system 2>/dev/null &
run=$!
while [ "$sections" = 6 ] && kill -0 "$run" 2>/dev/null; do
  inputs=$(pactl list sink-inputs 2>/dev/null || true)
  echo "   [sink $(pactl list sinks short | awk '{print $NF}'); player streams: $(grep -c 'Corked: no' <<<"$inputs" || true) running, $(grep -c 'Corked: yes' <<<"$inputs" || true) corked]"
  sleep 2
done
wait "$run"
if [[ $sections == *7* ]] && command -v mpv >/dev/null; then
  mpv --no-config --no-video --no-terminal --ao=pulse "$work/ten_minutes.flac" &
  mpv_pid=$!
  sleep 3
  TREESTAT_THREADS=1 python3 "$here/../desktop/treestat.py" "$mpv_pid" 20 "   mpv playing ten_minutes.flac, 20 s"
  kill "$mpv_pid"
  wait "$mpv_pid" 2>/dev/null || true
fi
