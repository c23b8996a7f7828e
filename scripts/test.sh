#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, page and window tests under Xvfb).
# KELVO_TEST_FONTS=dejavu runs them with DejaVu as the only font, as on a machine that
# has no other; window tests must pass with any fonts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset debug
cmake --build --preset debug
export GDK_BACKEND=x11 GTK_A11Y=none NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# Window tests share one display. An accessibility bus that one of them starts is
# announced on that display, and its socket lives in the runtime folder: keep that
# folder for the whole run, not in a test's own folders that vanish with the test.
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
  export XDG_RUNTIME_DIR="$PWD/build/debug/runtime"
  rm -rf "$XDG_RUNTIME_DIR" && mkdir -p -m 700 "$XDG_RUNTIME_DIR"
fi
if [ "${KELVO_TEST_FONTS:-}" = dejavu ]; then
  # fontconfig reads a file that names only DejaVu's folder. WebKit's web process reads
  # that file only outside its sandbox, so the sandbox is off for this run alone.
  fonts="$PWD/build/debug/fonts-dejavu-only"
  mkdir -p "$fonts"
  cat >"$fonts/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>$fonts/cache</cachedir>
</fontconfig>
EOF
  export FONTCONFIG_FILE="$fonts/fonts.conf" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --preset debug --parallel "$(nproc)" "$@"
