# What the desktop benchmarks share; source after tests/e2e/lib.sh and shell_lib.sh. They use
# E2E_TMP, E2E_PIDS, DEVHUB and base (the control server's address).

# bench_start_sound SINK: a PulseAudio daemon of the run's own with only a null sink (it paces in
# real time), and ALSA's default through it.
bench_start_sound() {
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --load="module-native-protocol-unix" --load="module-null-sink sink_name=$1" >"$E2E_TMP/pulse.log" 2>&1 &
  E2E_PIDS+=($!)
  e2e_until 100 pactl info >/dev/null 2>&1 || { echo "no PulseAudio server" >&2; return 1; }
  pactl set-default-sink "$1"
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$HOME/.asoundrc"
}

# bench_start_devhub LOG ARGS...: devhub on 8443 (the program's hub) and a free port for the
# browser road, with ARGS; sets hub_pid, hub_http and token (the build's test device token).
bench_start_devhub() {
  local log=$1
  shift
  "$DEVHUB" --port 8443 --http-port 0 "$@" >"$log" 2>&1 &
  hub_pid=$!
  E2E_PIDS+=($hub_pid)
  e2e_until 3000 grep -q 'devhub: ready' "$log" || { echo "devhub did not start" >&2; return 1; }
  hub_http=http://127.0.0.1:$(sed -n 's/^devhub: ready https=[0-9]* http=\([0-9]*\).*/\1/p' "$log")
  token=$(sed -n 's/.*device token "\(.*\)".*/\1/p' "$log")
}

# bench_enter_token: once the started program's window and control server are up, types the token
# into the sign-in field as a user does (the caller presses Return); sets main, the window's id.
bench_enter_token() {
  main=$(e2e_wait_window "Kelvo Music")
  e2e_until 300 bash -c "curl -s -o /dev/null $base/control/state" || { echo "no control server" >&2; return 1; }
  sleep 3
  timeout 10 xdotool windowactivate --sync "$main" >/dev/null 2>&1
  # The sign-in page's token field lies in the middle of the fixed 1280 x 840 layout.
  xdotool mousemove --window "$main" 640 478 click 1
  xdotool type --delay 10 "$token"
}
