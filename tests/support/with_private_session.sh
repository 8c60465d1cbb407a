#!/usr/bin/env bash
# Runs a test program on a session bus and in a runtime folder of its own: the session's
# accessibility bus puts its socket in the runtime folder (else in the shared home), so tests that
# run side by side would otherwise meet on one accessibility bus.
set -euo pipefail
runtime=$(mktemp -d "${TMPDIR:-/tmp}/pravik-session-XXXXXX")
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
unset DBUS_SESSION_BUS_ADDRESS
status=0
dbus-run-session -- "$@" 2> >(grep -v '^dbus-daemon\[' >&2) || status=$?
exit "$status"
