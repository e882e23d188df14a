#!/usr/bin/env bash
# Runs the hub settings check over a table of host / base URL pairs: which pass, and for those
# that fail, a word of the message that must be there.
cmake=$1 check=$2
failures=0
while IFS='|' read -r host url outcome; do
  [ -z "$host$url" ] && continue
  out=$("$cmake" -DKELVO_HUB_HOST="$host" -DKELVO_HUB_BASE_URL="$url" -P "$check" 2>&1)
  rc=$?
  if [ "$outcome" = pass ]; then
    [ $rc = 0 ] || { echo "FAIL: '$host' '$url' was refused: $out"; failures=$((failures + 1)); }
  else
    if [ $rc = 0 ] || ! grep -q "$outcome" <<<"$out"; then
      echo "FAIL: '$host' '$url' should fail saying '$outcome'; rc $rc: $out"
      failures=$((failures + 1))
    fi
  fi
done <<'CASES'
localhost|https://localhost:8443|pass
hub.localhost|https://hub.localhost:8443|pass
Hub.Localhost|https://hub.localhost:8443/base|pass
localhost|https://127.0.0.1:8443|disagree
hub.localhost|https://localhost:8443|disagree
localhost|https://hub.localhost:8443|disagree
localhost|http://localhost:8443|not an https URL
localhost|https://user@localhost:8443|not an https URL
localhost|localhost:8443|not an https URL
|https://localhost:8443|KELVO_HUB_HOST is empty
CASES
[ $failures = 0 ] && echo "ok: the hub settings check passes agreeing pairs and names what is wrong otherwise"
exit $((failures > 0))
