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
  # tests and demo (flake: FLAC files with variable block sizes in the old way, as test fixtures)
  xvfb xauth dbus-x11 dbus pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  ffmpeg flac flake sox imagemagick librsvg2-bin openssl minisign chromium playerctl xdotool x11-utils
  openbox wrk nginx-light python3 dpkg-dev jq iproute2 procps
  # the package test
  lintian appstream desktop-file-utils
  # the C++ format check, at the version the tree is formatted with
  clang-format-14
  # PipeWire and its PulseAudio server, which the player's tests start and stop like PulseAudio
  pipewire pipewire-bin pipewire-pulse wireplumber
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

# PipeWire's ALSA plugin: the package pipewire-alsa conflicts with pulseaudio, and installed it
# would make PipeWire ALSA's default for every program on the machine. Its plugin is unpacked here
# instead; the tests that use it load it by path from a configuration of their own.
plugin_dir=/opt/kelvo-test/pipewire-alsa
if [ ! -f "$plugin_dir/libasound_module_pcm_pipewire.so" ]; then
  unpack=$(mktemp -d)
  (cd "$unpack" && apt-get download -q pipewire-alsa >/dev/null 2>&1 || \
    { "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q && apt-get download -q pipewire-alsa; })
  dpkg-deb -x "$unpack"/pipewire-alsa_*.deb "$unpack/root"
  "${sudo_cmd[@]}" mkdir -p "$plugin_dir"
  "${sudo_cmd[@]}" cp "$unpack"/root/usr/lib/*/alsa-lib/libasound_module_pcm_pipewire.so "$plugin_dir/"
  rm -rf "$unpack"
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
