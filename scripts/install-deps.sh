#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo use, then the web
# application's npm packages. Safe to run again: apt skips what is there, and npm runs only when
# the lock file changed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev ccache
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libboost-dev libboost-system-dev libssl-dev
  libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev
  libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev libswresample-dev libflac-dev
  libasound2-dev libsodium-dev libarchive-dev libbrotli-dev libayatana-appindicator3-1 libegl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # tests and demo
  xvfb xauth dbus-x11 dbus pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  ffmpeg flac sox imagemagick librsvg2-bin openssl minisign chromium playerctl xdotool x11-utils
  openbox wrk nginx-light python3 dpkg-dev jq iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

# The web application's packages, only when they are missing or the lock file changed since they
# were installed: a second run installs nothing, so nothing is rebuilt for it.
lock=$here/webui/package-lock.json stamp=$here/webui/node_modules/.kelvo-installed-lock
if [ -f "$lock" ] && ! cmp -s "$lock" "$stamp"; then
  (cd "$here/webui" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$lock" "$stamp"
fi

# Font caches for the fonts just installed, so the first browser and web view of a new machine
# do not build them while the tests run (quick when they are current).
if command -v fc-cache >/dev/null; then fc-cache; fi
