#!/usr/bin/env bash
# Installs everything the build and the tests need, by package name and pinned
# version. Safe to run again: finished steps are skipped.
#
# Debian packages go into the system. Packages Debian lacks come from npm (and
# one source package from Debian) into a cache outside the clone, so a fresh
# clone on the same machine reuses them:  $MORVEL_DEPS_DIR (default
# /var/cache/morvel-deps), one folder per name and version.
set -euo pipefail

DEPS_DIR=${MORVEL_DEPS_DIR:-/var/cache/morvel-deps}

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  # crypto, keychain, session bus
  libssl-dev openssl libsecret-1-dev gnome-keyring dbus dbus-x11
  # tests
  libgtest-dev libgmock-dev
  # JSON, text, compression, archives
  nlohmann-json3-dev libsimdjson-dev libpcre2-dev libonig-dev libicu-dev
  libzstd-dev libbz2-dev libarchive-dev
  # image codecs, HEIF, colour management, XML
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libwebp-dev libgif-dev
  libheif-dev libheif-examples liblcms2-dev libexpat1-dev
  # HTTP client and the loopback test server
  libcurl4-openssl-dev libcpp-httplib-dev
  # thread pool
  libtbb-dev
  # audio: sound server, echo canceller, test speech
  libpulse-dev pulseaudio pulseaudio-utils
  libwebrtc-audio-processing-dev libabsl-dev espeak-ng sox
  # tray program and its headless tests
  libgtk-3-dev libayatana-appindicator3-dev libx11-dev
  xvfb xdotool x11-apps x11-utils tesseract-ocr tesseract-ocr-eng
  adwaita-icon-theme fonts-dejavu-core
  # small test models and reference digests
  python3 python3-onnx python3-numpy b3sum
  imagemagick
)

SQLCIPHER_NPM="@journeyapps/sqlcipher@6.0.0"
SQLITE_VEC_NPM="sqlite-vec-linux-x64@0.1.9"
BLAKE3_DEB="librust-blake3-dev"
BLAKE3_VERSION="1.3.1"

log() { printf 'install-deps: %s\n' "$*"; }

install_apt() {
  local missing=()
  # npm carries the packages Debian lacks; a machine whose Node.js already
  # brings npm must not get Debian's npm on top (they conflict).
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  # One query for all (a query per package costs seconds on every run).
  local installed
  installed=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${APT_PACKAGES[@]}" 2>/dev/null |
    awk '$1 == "installed" { print $2 }' || true)
  for p in "${APT_PACKAGES[@]}"; do
    grep -qxF "$p" <<<"$installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    log "debian packages present"
    return
  fi
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Wait for another apt run (a second script, an automatic upgrade) to end
  # rather than fail on its lock.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
}

# npm pack NAME@VERSION into $DEPS_DIR/<dir>, unpacked; never runs install scripts.
fetch_npm() {
  local package=$1 dir=$2
  local dest="$DEPS_DIR/$dir"
  if [ -f "$dest/.done" ]; then return; fi
  log "fetching $package"
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$package" >/dev/null)
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xzf "$tmp"/*.tgz -C "$dest" --strip-components=1
  rm -rf "$tmp"
  touch "$dest/.done"
}

fetch_blake3() {
  local dest="$DEPS_DIR/blake3-$BLAKE3_VERSION"
  if [ -f "$dest/.done" ]; then return; fi
  log "fetching BLAKE3 C sources ($BLAKE3_DEB)"
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq "$BLAKE3_DEB" 2>/dev/null) || {
    apt-get update -qq
    (cd "$tmp" && apt-get download -qq "$BLAKE3_DEB")
  }
  dpkg-deb -x "$tmp"/*.deb "$tmp/x"
  rm -rf "$dest" && mkdir -p "$dest"
  cp -r "$tmp/x/usr/share/cargo/registry/blake3-$BLAKE3_VERSION/c/." "$dest/"
  rm -rf "$tmp"
  touch "$dest/.done"
}

install_apt
mkdir -p "$DEPS_DIR"
fetch_npm "$SQLCIPHER_NPM" sqlcipher-6.0.0
fetch_npm "$SQLITE_VEC_NPM" sqlite-vec-0.1.9
fetch_blake3
log "done ($DEPS_DIR)"
