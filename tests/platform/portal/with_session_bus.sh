#!/usr/bin/env bash
# Runs a test program on a private D-Bus session bus of its own.
set -euo pipefail
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- "$@" 2> >(grep -v '^dbus-daemon\[' >&2)
