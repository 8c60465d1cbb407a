#!/usr/bin/env bash
# Runs a command on a private virtual display. Xvfb picks a free display number itself
# (-displayfd), so many tests can start displays at the same moment without racing for one.
# PRAVIK_XVFB_SCREEN sets the screen (default 1280x1024x24).
set -euo pipefail
dir=$(mktemp -d)
trap 'kill "${xvfb_pid:-}" 2>/dev/null || true; wait "${xvfb_pid:-}" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/fd"
Xvfb -displayfd 3 -screen 0 "${PRAVIK_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp -noreset 3>"$dir/fd" 2>"$dir/xvfb.log" &
xvfb_pid=$!
if ! read -r -t 20 display <"$dir/fd"; then
  echo "with_xvfb: the virtual display did not start" >&2
  cat "$dir/xvfb.log" >&2 || true
  exit 1
fi
export DISPLAY=":$display"
"$@"
