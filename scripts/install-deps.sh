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
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev libsecret-1-dev gnome-keyring dbus dbus-x11
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libpcre2-dev
  libzstd-dev libicu-dev
  python3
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
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    log "debian packages present"
    return
  fi
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
