#!/usr/bin/env bash
# Runs a test program in a private D-Bus session whose desktop portal is fake_portal (beside the
# test program), as on a Wayland desktop without an X display.
set -euo pipefail
if [[ "${1:-}" != "--inside" ]]; then
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY
  export WAYLAND_DISPLAY=wayland-pravik-test XDG_SESSION_TYPE=wayland
  dbus-run-session -- "$0" --inside "$@" 2> >(grep -v '^dbus-daemon\[' >&2)
  exit $?
fi
shift
"$(dirname "$1")/fake_portal" &
portal=$!
trap 'kill $portal 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
       --method org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.1
done
"$@"
