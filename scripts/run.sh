#!/usr/bin/env bash
# Sets up, builds and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release
cmake --build --preset release
export LANG="${LANG:-C.UTF-8}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found; starting the program on a virtual screen (Xvfb)." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build/release/kelvo-downloader
fi
exec build/release/kelvo-downloader
