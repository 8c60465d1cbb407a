#!/usr/bin/env bash
# The program as a user meets it on KDE Plasma: a private sound server whose null sink stands in for
# the microphone, a headless KWin (layer-shell and data-control, no virtual keyboard) with the
# desktop portal, PipeWire and WirePlumber on the test's own session bus, and the program started
# hidden in it. A GTK text field of its own process has the keyboard; second launches with
# --toggle-transcription start and stop a dictation over espeak-ng speech played into the sink.
# The program must choose the portal's remote desktop for its keys, the words must arrive in the
# field through the clipboard and the paste chord, the field must keep the keyboard from the start
# of the dictation to its text (the pill is a layer-shell panel here), a key the user types next
# must reach it too, and the history must keep both dictations (the second through the same
# session).
# Usage: dictation_kde_e2e.sh PRAVIK_EXECUTABLE TEXT_TARGET_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/../../../support/e2e.sh"
e2e_desktop_test kde-e2e "$@"
e2e_fail_more() {
  [ -f "$work/focus.log" ] && { echo "--- the field's keyboard focus:"; tr '\n' ' ' <"$work/focus.log"; echo; }
  [ -n "${KWIN_RUNTIME_DIR:-}" ] && { echo "--- the portal backend's log:"; tail -n 20 "$KWIN_RUNTIME_DIR/portal-kde.log" || true; }
}
if ! inside; then
  e2e_on_desktop "$here/../../../platform/wayland/with_kwin.sh" "$words" "$pravik" "$target"
fi

# The user's keyboard, kept for the whole test.
start_keyboard portal

start_on_portal
# KWin offers data-control: the text goes by the clipboard and the chord, not typed key by key.
grep "Pastes go " "$work/app.log" | grep -q "typed" && fail "the program types the text although the clipboard reaches other windows here"
grep -q "does not offer data-control" "$work/app.log" && fail "the program found no data-control on KWin"

start_field

restores() { grep -c "restored previous clipboard" "$work/app.log" || true; }
dictate() {
  local restored
  restored=$(restores)
  speak_to_field
  for _ in $(seq 3000); do heard_enough "$(received)" && break; sleep 0.01; done
  heard_enough "$(received)" || fail "the field received '$(received)', not the words spoken ('$words')"
  arrived_at=$(date -r "$work/got" +%s%N)
  [ "$(cat "$work/focus")" = in ] || fail "the field does not have the keyboard after the paste"
  [ "$(focus_changes)" -eq "$focus_before" ] ||
    fail "the field lost the keyboard during the dictation: $(tail -n +$((focus_before + 1)) "$work/focus.log" | tr '\n' ' ')"
  # Printed, never asserted: from the second launch that stops the dictation to the text in the field.
  echo "'$(received)', $(((arrived_at - stopped_at) / 1000000)) ms from the stop"
  # What the user types next goes to the field too, once the paste has let go of its keys (it puts
  # the earlier clipboard back after that).
  for _ in $(seq 200); do [ "$(restores)" -gt "$restored" ] && break; sleep 0.05; done
  echo "keys x" >&7
  for _ in $(seq 200); do [[ "$(received)" == *x ]] && break; sleep 0.02; done
  [[ "$(received)" == *x ]] || fail "a key typed after the paste did not reach the field ('$(received)')"
}

field_before=0
dictate
dictate
[ "$(grep -c "Pastes go " "$work/app.log")" -eq 1 ] || fail "the program chose its keys more than once"
[ "$(history_rows)" -eq 2 ] || fail "the history holds $(history_rows) dictations, not 2"
echo "PASS"
