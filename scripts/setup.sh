#!/usr/bin/env bash
# Installs everything the build, the program and the tests need (Debian 12).
# Safe to run again: apt-get skips what is there, npm ci only when the lock changed.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-4-dev libwebkitgtk-6.0-dev libx11-dev
  libcurl4-openssl-dev libzip-dev libarchive-dev zlib1g-dev libbrotli-dev brotli
  nlohmann-json3-dev libssl-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  xvfb xauth x11-utils dbus-x11 xdotool xclip imagemagick
  desktop-file-utils openbox
  ffmpeg yt-dlp python3 openssl ca-certificates acl
  chromium nodejs npm
)

# The fonts the program's screenshots are made with, pinned so that they compare from
# machine to machine: the page's font stack comes down to Arial, which fontconfig serves
# as its metric twin Liberation Sans; DejaVu is the fallback for everything else.
FONTS=(fonts-liberation2=2.1.5-1 fonts-dejavu-core=2.37-6)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
for f in "${FONTS[@]}"; do
  if [ "$(dpkg-query -W -f='${Status} ${Version}' "${f%%=*}" 2>/dev/null)" != "install ok installed ${f#*=}" ]; then
    missing+=("$f")
  fi
done
# A machine may bring its own Node.js and npm; Debian's would only clash with them.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --allow-downgrades "${missing[@]}"
fi

if [ -f package-lock.json ]; then
  stamp=node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
fi
