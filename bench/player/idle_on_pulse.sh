#!/usr/bin/env bash
# Section 6 of player_bench (CPU ticks at rest) on a private PulseAudio daemon with a null sink, set
# up as the real-time test sets it up, listing every 2 s the sink's state and whether the player's
# stream is corked.
#   idle_on_pulse.sh PLAYER_BENCH WORK_DIR
set -euo pipefail
bench=$1
work=$2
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
"$bench" "$work" 6 system 2>/dev/null &
run=$!
while kill -0 "$run" 2>/dev/null; do
  inputs=$(pactl list sink-inputs 2>/dev/null || true)
  echo "   [sink $(pactl list sinks short | awk '{print $NF}'); player streams: $(grep -c 'Corked: no' <<<"$inputs" || true) running, $(grep -c 'Corked: yes' <<<"$inputs" || true) corked]"
  sleep 2
done
wait "$run"
