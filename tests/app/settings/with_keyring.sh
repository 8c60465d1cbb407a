#!/usr/bin/env bash
# Runs a test program inside a private D-Bus session with an unlocked gnome-keyring, with HOME and
# the XDG folders in a temporary folder, so the user's own keyring is never touched. With --silent
# the session's secret service is silent_secret_service (beside the test program), which never
# answers.
set -euo pipefail
if [[ "${1:-}" != "--inside" ]]; then
  root="$(mktemp -d "${TMPDIR:-/tmp}/pravik-keyring.XXXXXX")"
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/runtime"
  chmod 700 "$root/runtime"
  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
         XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime"
  unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
  status=0
  # The bus daemon's own notices (fd limits, service activation) are not the test's output.
  dbus-run-session -- "$0" --inside "$@" 2> >(grep -v '^dbus-daemon\[' >&2) || status=$?
  exit $status
fi
shift
if [[ "${1:-}" == "--silent" ]]; then
  shift
  "$(dirname "$1")/silent_secret_service" >/dev/null &
  daemon=$!
else
  # An empty password (one empty line) creates the login keyring and unlocks it without a prompt.
  # In the foreground the daemon is this script's child, so it is stopped when the test ends
  # instead of outliving the session; it must not hold the caller's output open either.
  echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
  daemon=$!
fi
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
# Wait until the daemon owns the Secret Service name on the bus.
for _ in $(seq 1 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
  sleep 0.025
done
status=0
"$@" || status=$?
exit $status
