#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, page and window tests under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset debug
cmake --build --preset debug
export GDK_BACKEND=x11 GTK_A11Y=none NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
export LANG=C.UTF-8 LC_ALL=C.UTF-8
exec xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --preset debug --parallel "$(nproc)" "$@"
