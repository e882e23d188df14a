#!/usr/bin/env bash
# Runs the program against devhub, the stand-in music service on this machine.
#
# Installs what is missing, builds, starts devhub (hub road on https://localhost:8443, browser road
# on http://127.0.0.1:8480), a PulseAudio null sink when no sound server answers, a virtual display
# and a session bus when there are none, prints how to sign in, and runs kelvo-desktop. Everything it
# started is stopped when it ends.
#
#   scripts/demo.sh [--approve-at-once] [--check] [--no-desktop] [--no-build]
#     --approve-at-once  access requests ("Request access", user "demo") are approved at once
#     --check            after start, ask for the library through the program's control server and exit
#     --no-desktop       start the services only (stop with Ctrl-C)
#     --no-build         use what is built
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$top/build}

approve=() check=0 desktop=1 do_build=1
for arg in "$@"; do
  case "$arg" in
    --approve-at-once) approve=(--approve-at-once) ;;
    --check) check=1 ;;
    --no-desktop) desktop=0 ;;
    --no-build) do_build=0 ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

if [ "$do_build" = 1 ]; then
  "$top/scripts/install-deps.sh"
  if [ -f "$build/build.ninja" ]; then
    cmake --build "$build" --parallel "$(nproc)"
  else
    KELVO_BUILD_DIR=$build "$top/scripts/build.sh"
  fi
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
run=$(mktemp -d /tmp/kelvo-demo.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display and a session bus when the desktop has none (a headless machine).
if [ -z "${DISPLAY:-}" ] && [ "$desktop" = 1 ]; then
  for n in $(seq 90 140); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  echo "demo: started a virtual display $DISPLAY"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ "$desktop" = 1 ]; then
  eval "$(dbus-launch --sh-syntax)"
  pids+=("$DBUS_SESSION_BUS_PID")
fi

# Sound: the default ALSA device goes through PulseAudio; start a null sink only when no sound
# server answers.
if ! pactl info >/dev/null 2>&1; then
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$run/xdg}
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=kelvo_demo" \
    --load="module-always-sink" >"$run/pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink kelvo_demo >/dev/null 2>&1 || true
  echo "demo: started a PulseAudio null sink (no sound server was answering)"
fi

# devhub, unless one already answers on the hub road.
if curl -s --max-time 2 --cacert "$build/dev-secrets/root.pem" https://localhost:8443/health >/dev/null 2>&1; then
  echo "demo: a devhub already answers on https://localhost:8443; using it"
  token=$(sed -n 's/.*KELVO_TEST_DEVICE_TOKEN:STRING=\(.*\)/\1/p' "$build/CMakeCache.txt")
else
  "$build/bin/kelvo-devhub" --http-port 8480 "${approve[@]}" >"$run/devhub.log" 2>&1 &
  pids+=($!)
  devhub_pid=$!
  for _ in $(seq 1200); do
    grep -q 'devhub: ready' "$run/devhub.log" && break
    kill -0 "$devhub_pid" 2>/dev/null || { cat "$run/devhub.log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q 'devhub: ready' "$run/devhub.log" || { echo "devhub did not start" >&2; cat "$run/devhub.log" >&2; exit 1; }
  token=$(sed -n 's/.*device token "\(.*\)".*/\1/p' "$run/devhub.log")
  # Access requests are announced on devhub's output; show them while the demo runs.
  tail -n +1 -f "$run/devhub.log" --pid="$devhub_pid" 2>/dev/null | grep --line-buffered 'access request' &
  pids+=($!)
fi

cat <<EOF
demo: devhub serves the library (hub road https://localhost:8443, browser road http://127.0.0.1:8480/)
demo: sign in by pasting the device token:  $token
demo: or choose "Request access" with the user name "demo" and approve it with
        curl -s -X POST http://127.0.0.1:8480/__devhub/device-requests/REQUEST_ID/approve
      (the request id is printed below when it arrives${approve:+; approval is automatic now})
EOF

if [ "$check" = 1 ]; then
  "$build/bin/kelvo-desktop" >"$run/desktop.log" 2>&1 &
  pids+=($!)
  count=""
  for _ in $(seq 300); do
    count=$(curl -s --max-time 2 -H "Authorization: Bearer $token" http://127.0.0.1:17600/library/tracks 2>/dev/null |
      python3 -c 'import json,sys; print(len(json.load(sys.stdin)))' 2>/dev/null) && break
    sleep 0.2
  done
  if [ -n "$count" ]; then
    echo "demo: the program's control server forwarded /library/tracks to devhub: $count tracks"
    exit 0
  fi
  echo "demo: no library through http://127.0.0.1:17600 (see $run/desktop.log)" >&2
  tail -n 20 "$run/desktop.log" >&2 || true
  exit 1
fi

if [ "$desktop" = 1 ]; then
  "$build/bin/kelvo-desktop" &
  pids+=($!)
  wait "$!" || true
else
  echo "demo: services running; Ctrl-C stops them"
  wait "${devhub_pid:-${pids[0]}}" || true
fi
