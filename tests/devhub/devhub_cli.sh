#!/usr/bin/env bash
# The kelvo-devhub binary: refuses addresses beyond loopback, announces its ports, answers the
# health check on the hub road and the web application on the browser road, and stops on SIGTERM.
set -euo pipefail
bin=$1 library=$2 root=$3
tmp=$(mktemp -d /tmp/kelvo-devhub-cli.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$tmp"/*.log >&2 || true; exit 1; }

for address in 0.0.0.0 192.168.0.1; do
  if "$bin" --address "$address" --port 0 --data "$tmp/refused" --library "$library" >"$tmp/refused.log" 2>&1; then
    fail "listened on $address"
  fi
  grep -q "beyond loopback" "$tmp/refused.log" || fail "no reason given for $address"
done
"$bin" --bogus >"$tmp/usage.log" 2>&1 && fail "an unknown option was accepted"

mkdir -p "$tmp/dist" && echo '<title>Kelvo Music</title>' >"$tmp/dist/index.html"
"$bin" --port 0 --http-port 0 --data "$tmp/data" --library "$library" --webui "$tmp/dist" >"$tmp/devhub.log" 2>&1 &
pid=$!
for _ in $(seq 1200); do grep -q 'devhub: ready' "$tmp/devhub.log" && break; sleep 0.1; done
read -r https http < <(sed -n 's/.*ready https=\([0-9]*\) http=\([0-9]*\)/\1 \2/p' "$tmp/devhub.log")
[ -n "${https:-}" ] || fail "no ready line"
[ "$(curl -s --cacert "$root" --resolve "localhost:$https:127.0.0.1" "https://localhost:$https/health")" = '{"status":"ok"}' ] ||
  fail "health"
grep -q 'Kelvo Music' <(curl -s "http://127.0.0.1:$http/") || fail "browser road"
grep -q 'device token "' "$tmp/devhub.log" || fail "no sign-in hint"
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
echo "ok"
