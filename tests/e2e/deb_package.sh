#!/usr/bin/env bash
# The Debian package: what it holds, lintian and appstreamcli find nothing to refuse, its Depends
# come from the program's libraries with their version floors, the program carries the
# distribution's hardening, and it runs: stamped "deb", from a folder whose path has a blank (its
# start-at-login entry quotes it), with its window icon in every size and the web view's storage
# closed to other users whatever the umask.
build=$1
source "$(dirname "$0")/lib.sh"
fail() { echo "FAIL: $*"; [ -f "$E2E_TMP/app.log" ] && { echo "--- app.log"; cat "$E2E_TMP/app.log"; }; exit 1; }

(cd "$build" && cpack -G DEB -B "$E2E_TMP/pkg" >"$E2E_TMP/cpack.log" 2>&1) || fail "cpack: $(cat "$E2E_TMP/cpack.log")"
deb=$(ls "$E2E_TMP"/pkg/*.deb)
field() { dpkg-deb -f "$deb" "$1"; }
app_id=$(dpkg-deb -c "$deb" | sed -n 's|.* \./usr/share/metainfo/\(.*\)\.metainfo\.xml$|\1|p')
[ -n "$app_id" ] || fail "no AppStream metainfo"

listing=$(dpkg-deb -c "$deb")
for f in usr/bin/kelvo-desktop usr/share/applications/kelvo-desktop.desktop \
         usr/share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256}/apps/kelvo-desktop.png \
         usr/share/icons/hicolor/scalable/apps/kelvo-desktop.svg usr/share/man/man1/kelvo-desktop.1.gz \
         usr/share/doc/kelvo-desktop/changelog.gz usr/share/doc/kelvo-desktop/copyright; do
  grep -q " \./$f\$" <<<"$listing" || fail "missing $f"
done
echo "ok: $(basename "$deb") holds the program, its entry, metainfo, icons, manual page, changelog, copyright"

# lintian: nothing at any level. The default maintainer's address names no real mail host on
# purpose; lintian's word on it (for the Maintainer field and the changelog's signature) is the one
# that a maker's own maintainer clears.
maintainer=$(field Maintainer)
allowed='^$'
if [[ "$maintainer" == *"@localhost>" ]]; then
  address=${maintainer##*<}
  address=${address%>}
  allowed="^E: kelvo-desktop: bogus-mail-host( Maintainer|-in-debian-changelog) ${address//./\\.}( |\$)"
fi
lintian --pedantic --display-info --display-experimental "$deb" >"$E2E_TMP/lintian.txt" 2>"$E2E_TMP/lintian.err" \
  || [ -s "$E2E_TMP/lintian.txt" ] || fail "lintian did not run: $(cat "$E2E_TMP/lintian.err")"
if grep -Ev "$allowed" "$E2E_TMP/lintian.txt" | grep -q .; then
  fail "lintian: $(cat "$E2E_TMP/lintian.txt")"
fi
echo "ok: lintian --pedantic finds nothing$([ "$allowed" = '^$' ] || echo " but the default maintainer's address")"

root="$E2E_TMP/My Apps/root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
appstreamcli validate --pedantic --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" >"$E2E_TMP/as.txt" 2>&1 \
  || fail "appstreamcli validate: $(cat "$E2E_TMP/as.txt")"
appstreamcli validate-tree --pedantic --no-net "$root" >"$E2E_TMP/as.txt" 2>&1 \
  || fail "appstreamcli validate-tree: $(cat "$E2E_TMP/as.txt")"
desktop-file-validate "$root/usr/share/applications/kelvo-desktop.desktop" || fail "desktop entry"
echo "ok: the metainfo and the desktop entry are valid"

# Depends: the package of every library the program links, the floors its symbols need, and the
# libraries it opens itself by hand.
depends=$(field Depends)
# One line per dependency: "name floor" (no floor: the name alone).
relations=$(sed 's/, /\n/g' <<<"$depends" | sed 's/^\([^ ]*\)\( (>= \([^)]*\))\)\{0,1\}$/\1 \3/')
floor_of() { awk -v n="$1" '$1 == n { print $2; found = 1 } END { exit !found }' <<<"$relations"; }
for need in "libc6 2.34" "libstdc++6 12" "libwebkit2gtk-4.1-0 2.41.4"; do
  set -- $need
  have=$(floor_of "$1") || fail "Depends lacks $1: $depends"
  [ -n "$have" ] && dpkg --compare-versions "$have" ge "$2" || fail "Depends: $1 needs (>= $2), has '${have:-none}'"
done
exe="$root/usr/bin/kelvo-desktop"
owner_of() {  # the package of a library file, under either spelling of a merged /usr
  local path
  for path in "$1" "$(readlink -f "$1")" "${1#/usr}" "/usr${1#/usr}"; do
    dpkg -S "$path" 2>/dev/null | head -n1 | cut -d: -f1 && return 0
  done
  return 1
}
for soname in $(readelf -dW "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  lib=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64/ && !found { print $NF; found = 1 }')
  [ -n "$lib" ] || fail "cannot find $soname"
  pkg=$(owner_of "$lib") || fail "no package holds $lib"
  floor_of "$pkg" >/dev/null || fail "Depends lacks $pkg (for $soname): $depends"
done
awk '$1 ~ /^libavfilter[0-9]+$/ { found = 1 } END { exit !found }' <<<"$relations" || fail "Depends lacks libavfilter: $depends"
[ "$(field Recommends)" = "libayatana-appindicator3-1, pkexec | sudo, pkexec | zenity | kdialog" ] \
  || fail "Recommends: $(field Recommends)"
echo "ok: Depends names every linked library's package with its floor: $depends"

# Hardening, on the packaged (stripped) program. Each listing is read whole before it is searched:
# a "grep -q" that quits at its match can leave readelf writing into a closed pipe, and pipefail
# then fails the check.
headers=$(readelf -hW "$exe")
dynamic=$(readelf -dW "$exe")
segments=$(readelf -lW "$exe")
grep -q 'Type:.*DYN' <<<"$headers" || fail "not a position-independent executable"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "not bound at start (-z now)"
grep -q GNU_RELRO <<<"$segments" || fail "no read-only relocations (-z relro)"
syms=$(readelf --dyn-syms -W "$exe")
grep -q ' __stack_chk_fail@' <<<"$syms" || fail "no stack protector"
grep -Eq ' __[a-z_]+_chk@' <<<"$syms" || fail "no fortified calls (_FORTIFY_SOURCE)"
# The system's start files carry no CET note, so the program's cannot either; the branch targets are there.
branch_targets=$(objdump -d --no-show-raw-insn "$exe" | grep -c endbr64 || true)
[ "$branch_targets" -gt 100 ] || fail "no control-flow protection (endbr64 x $branch_targets)"
echo "ok: PIE, BIND_NOW, RELRO, stack protector, $(grep -Ec ' __[a-z_]+_chk@' <<<"$syms") fortified calls, $branch_targets branch targets"

# The program from the package, under a home any user may enter and with no umask at all.
grep -qa 'KELVO-PACKAGE-KIND:deb' "$exe" || fail "not stamped deb"
e2e_start_display
mkdir -p "$HOME/.config" "$XDG_DATA_HOME" "$XDG_CACHE_HOME/$app_id"
chmod 755 "$E2E_TMP" "$HOME" "$HOME/.local" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CACHE_HOME/$app_id"
(umask 000 && exec "$exe" >"$E2E_TMP/app.log" 2>&1) &
E2E_PIDS+=($!)
main=$(e2e_wait_window "Kelvo Music") || fail "no main window"

entry="$HOME/.config/autostart/Kelvo Music.desktop"
for _ in $(seq 100); do [ -f "$entry" ] && break; sleep 0.1; done
grep -qxF "Exec=\"$exe\" " "$entry" || fail "the start-at-login entry does not quote the path: $(grep Exec "$entry")"
desktop-file-validate "$entry" || fail "the start-at-login entry is not valid"
echo "ok: the start-at-login entry quotes a path with a blank"

sizes=$(xprop -len 100000000 -id "$main" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr -dc '0-9x\n' | sort -n | tr '\n' ' ')
[ "$sizes" = "16x16 32x32 48x48 64x64 128x128 256x256 " ] || fail "window icon sizes: $sizes"
echo "ok: the window icon comes in $sizes"

# The web view's storage and cache, made fresh and taken over from an older build.
for dir in "$XDG_DATA_HOME/$app_id" "$XDG_CACHE_HOME/$app_id"; do
  [ "$(stat -c %a "$dir")" = 700 ] || fail "$dir has mode $(stat -c %a "$dir")"
done
if [ "$(id -u)" = 0 ]; then
  # Another user reads what the home's 0755 folders let through, but not the page's local storage
  # (where the device token goes) nor the cache, whose files the engine makes 0644.
  touch "$XDG_DATA_HOME/probe" && chmod 644 "$XDG_DATA_HOME/probe"
  as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  as_other cat "$XDG_DATA_HOME/probe" || fail "the check cannot read as another user at all"
  for _ in $(seq 600); do
    storage=$(find "$XDG_DATA_HOME/$app_id/localstorage" -name '*.localstorage' 2>/dev/null | head -n1 || true)
    [ -n "$storage" ] && break
    sleep 0.1
  done
  [ -n "$storage" ] || fail "the page wrote no local storage"
  cached=$(find "$XDG_CACHE_HOME/$app_id" -name hsts-storage.sqlite)
  for file in "$storage" $cached; do
    ! as_other cat "$file" >/dev/null 2>&1 || fail "another user reads $file ($(stat -c %a "$file"))"
  done
  echo "ok: another user reads nothing of the local storage or the cache"
fi
echo "ok: the web view's folders are 0700 under umask 000"
echo "package ok: $(basename "$deb")"
