#!/bin/sh
# One private session bus for a test run, so that nothing a test starts autolaunches a
# bus of its own (GLib does on X11 when none is set) that outlives the run.
#   session_bus.sh start DIR   ends a bus an interrupted run left in DIR, starts one at DIR/socket
#   session_bus.sh stop DIR    ends it
# The bus activates no services: no accessibility bus or other helper can start from it.
set -eu
dir=$2
stop() {
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
}
case $1 in
start)
  stop
  rm -rf "$dir"
  mkdir -p -m 700 "$dir"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  # The forked daemon keeps none of this script's output streams: the test runner waits
  # for them to close.
  dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid=3 3>"$dir/pid" </dev/null >/dev/null 2>&1
  test -S "$dir/socket"
  ;;
stop) stop ;;
*) exit 2 ;;
esac
