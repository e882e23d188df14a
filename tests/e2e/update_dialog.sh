#!/usr/bin/env bash
# One update pass through the real GTK dialog: the release is offered, "Install and reopen" is
# chosen with the keyboard, the download is verified and installed over a stand-in AppImage.
harness=$1 build=$2
source "$(dirname "$0")/lib.sh"
e2e_start_display
secrets="$build/dev-secrets"
site="$E2E_TMP/site"
mkdir -p "$site/desktop" "$E2E_TMP/keys"
minisign -G -W -f -p "$E2E_TMP/keys/k.pub" -s "$E2E_TMP/keys/k.sec" >/dev/null
printf '\177ELF new release' > "$site/release.AppImage"
minisign -S -s "$E2E_TMP/keys/k.sec" -m "$site/release.AppImage" -x "$E2E_TMP/keys/r.minisig" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$site/desktop/latest.json" <<JSON
{"version":"0.8.0","notes":"  Gapless everywhere.  ","url":"https://localhost:$port/release.AppImage","signature":"$(base64 -w0 "$E2E_TMP/keys/r.minisig")"}
JSON
(cd "$site" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$port" -cert "$secrets/localhost.pem" \
  -key "$secrets/localhost.key") >"$E2E_TMP/server.log" 2>&1 &
E2E_PIDS+=($!)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

target="$E2E_TMP/app/Kelvo_Music.AppImage"
mkdir -p "$(dirname "$target")"
printf '\177ELF old release' > "$target"
"$harness" "https://localhost:$port/desktop/latest.json" "$secrets/root.pem" "$(base64 -w0 "$E2E_TMP/keys/k.pub")" \
  "$target" >"$E2E_TMP/harness.out" 2>"$E2E_TMP/harness.err" &
pid=$!
E2E_PIDS+=($pid)
win=$(e2e_wait_window "Update available")
import -window "$win" "$build/e2e-artifacts/update-available.png" 2>/dev/null || true
xdotool windowfocus --sync "$win" key --clearmodifiers Return
wait "$pid"
grep -qx restarted "$E2E_TMP/harness.out" || { echo "no restart"; cat "$E2E_TMP/harness.err"; exit 1; }
[ "$(cat "$target")" = "$(printf '\177ELF new release')" ] || { echo "the release was not installed"; exit 1; }
echo "installed and restarted"
