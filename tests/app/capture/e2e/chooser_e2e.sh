#!/usr/bin/env bash
# The chooser takes the keyboard every time it shows, in the real program in the scene of the
# capture suites: opened by the record key three times over, one Escape closes it each time.
# Usage: chooser_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST
. "$(dirname "$0")/capture_env.sh"

chooser_gone() { ! chooser_visible; }
for round in 1 2 3; do
  front_terminal
  before=$(count_in_log "Video chooser closed")
  xdotool key super+shift+5
  wait_for "round $round: the record key did not show the chooser" 150 chooser_visible
  sleep 1.5
  [ "$round" = 2 ] && { import -window root "$work/chooser-again.png"; cp "$work/chooser-again.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-chooser-again.png" 2>/dev/null || true; }
  xdotool key Escape
  wait_for "round $round: the first Escape did not close the chooser" 30 log_count_above "Video chooser closed" "$before"
  wait_for "round $round: the chooser still shows" 50 chooser_gone
  sleep 1
done
typed=$(cat "$work/typed.txt" 2>/dev/null || true)
[ -z "$typed" ] || fail "the keys typed '$typed' into the application in front"
echo "PASS: one Escape closed the chooser each of three times"
