#!/usr/bin/env bash
# Keep-alive GET /player/status under wrk on loopback: the control server against nginx serving
# the same JSON as a static file, in the same run. Also runs the analysis benchmark.
#
# Usage: bench/server/status_vs_nginx.sh [build-dir]   (default: build-bench, configured without
# sanitizers in Release; it is created when missing)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
duration=${KELVO_BENCH_SECONDS:-10}
connections=${KELVO_BENCH_CONNECTIONS:-50}
wrk_threads=${KELVO_BENCH_WRK_THREADS:-2}
server_threads=${KELVO_BENCH_SERVER_THREADS:-2}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_SANITIZE=OFF \
    -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_WEBUI=OFF >/dev/null
fi
cmake --build "$build" -j4 --target status_server analysis_bench >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bin/status_server" 0 "$server_threads" >"$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
body=$(curl -s "http://127.0.0.1:$port/player/status")

mkdir -p "$work/root/player"
printf '%s' "$body" >"$work/root/player/status"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes $server_threads;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    location = /player/status {
      default_type application/json;
      add_header access-control-allow-origin "*";
      add_header access-control-allow-headers "authorization, content-type, range";
      add_header access-control-allow-methods "GET, POST, PUT, PATCH, DELETE, OPTIONS";
    }
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/player/status" >/dev/null && break; sleep 0.05; done

echo "reply: $body"
run() {
  wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" --latency "$1" >"$work/wrk.out"
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$2: $rps requests/s, p99 $p99"
  echo "$rps" >"$work/$2.rps"
}
run "http://127.0.0.1:$port/player/status" control
run "http://127.0.0.1:$nginx_port/player/status" nginx
python3 -c "print('ratio control/nginx: %.2f' % ($(cat "$work/control.rps") / $(cat "$work/nginx.rps")))"
echo "(server and nginx with $server_threads threads/workers; wrk -t$wrk_threads -c$connections -d${duration}s)"

"$build/bin/analysis_bench" --benchmark_min_time=1
