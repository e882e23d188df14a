#!/usr/bin/env bash
# The Debian package holds the program, its desktop entry and icons; its program is stamped
# "deb" and runs.
build=$1
source "$(dirname "$0")/lib.sh"
(cd "$build" && cpack -G DEB -B "$E2E_TMP/pkg" >/dev/null)
deb=$(ls "$E2E_TMP"/pkg/*.deb)
listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/kelvo-desktop ./usr/share/applications/kelvo-desktop.desktop \
         ./usr/share/icons/hicolor/128x128/apps/kelvo-desktop.png; do
  grep -q " $f\$" <<<"$listing" || { echo "missing $f"; exit 1; }
done
root="$E2E_TMP/root"
dpkg-deb -x "$deb" "$root"
grep -qa 'KELVO-PACKAGE-KIND:deb' "$root/usr/bin/kelvo-desktop" || { echo "not stamped deb"; exit 1; }
e2e_start_display
"$root/usr/bin/kelvo-desktop" >"$E2E_TMP/app.log" 2>&1 &
E2E_PIDS+=($!)
e2e_wait_window "Kelvo Music" >/dev/null
echo "package ok: $(basename "$deb")"
