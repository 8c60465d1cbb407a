#!/usr/bin/env bash
# The program as a user meets it on a Wayland desktop: a private sound server whose null sink stands
# in for the microphone, a headless sway, and the program started hidden in it. For each row of the
# table a target application is started as a process of its own (a GTK text field, the foot
# terminal) and has the keyboard; a second launch with --toggle-transcription starts a dictation,
# espeak-ng speech of the demo model's words plays into the sink, another launch stops it, and the
# words must arrive in the target. While the program records, the target keeps the keyboard: the
# pill is a layer-shell surface that never takes it.
# Usage: dictation_wayland_e2e.sh PRAVIK_EXECUTABLE TEXT_TARGET_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/../../../support/e2e.sh"
e2e_desktop_test wl-e2e "$@"
# PRAVIK_E2E_REPEAT says the words that many times (5: some 10 s of speech), for the bench.
speech=$(for _ in $(seq "${PRAVIK_E2E_REPEAT:-1}"); do printf '%s ' "$words"; done)
if ! inside; then
  e2e_on_desktop "$here/../../../platform/wayland/with_sway.sh" "$speech" "$pravik" "$target"
fi

# The compositor's runtime folder belongs to its own user; the program keeps its single-instance
# socket in a private folder of this user's and reaches the compositor by the socket's full path.
sock=$(find "$desktop_run" -maxdepth 1 -name 'sway-ipc.*.sock' | head -1)
[ -n "$sock" ] || fail "the compositor has no control socket"
export SWAYSOCK="$sock"
export WAYLAND_DISPLAY="$desktop_run/$WAYLAND_DISPLAY"
focused_app() {
  swaymsg -t get_tree -r | python3 -c '
import json, sys
def walk(n):
    if n.get("focused"):
        return n.get("app_id") or n.get("name") or n.get("type")
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        r = walk(c)
        if r: return r
print(walk(json.load(sys.stdin)) or "")'
}

start_program() {  # $1: the paste method ("" keeps the default)
  local method=$1
  if [ -n "$method" ]; then
    echo "{\"settings\":{\"selected_model\":\"pravik-demo-en\",\"paste_method\":\"$method\"}}"
  else
    echo '{"settings":{"selected_model":"pravik-demo-en"}}'
  fi >"$data/settings_store.json"
  "$pravik" --start-hidden >"$work/app.log" 2>&1 &
  app_pid=$!
  # Bounds for a loaded machine: a minute to get ready, then until the shortcuts hold (the last
  # step of the start), instead of a fixed second.
  wait_for_log "speech engine's manager are ready" 600 || fail "the program did not get ready"
  wait_for_log "Shortcuts initialized successfully" 600 || fail "the program's shortcuts never held"
}

start_target() {  # $1: gtk or foot; the text it receives goes to $work/got
  rm -f "$work/got" "$work/focus"
  case $1 in
    gtk)
      "$target" "$work/got" "$work/focus" >"$work/target.log" 2>&1 &
      target_pid=$!
      want_app=dictation_text_target
      ;;
    foot)
      # Raw mode hands every key and pasted byte to cat at once, without echo or line editing.
      foot sh -c "stty raw -echo; : > '$work/focus'; exec cat > '$work/got'" \
        >"$work/target.log" 2>&1 &
      target_pid=$!
      want_app=foot
      ;;
  esac
  for _ in $(seq 300); do
    [ -f "$work/focus" ] && [ "$(focused_app)" = "$want_app" ] && break
    sleep 0.1
  done
  [ "$(focused_app)" = "$want_app" ] || fail "the $1 window did not get the keyboard (focused: $(focused_app))"
}

dictate() {
  local before opened
  before=$(grep -c "Transcription completed in\|Transcription failed" "$work/app.log" || true)
  opened=$(log_count "Microphone stream initialized")
  "$pravik" --toggle-transcription
  wait_for_more "Microphone stream initialized" "$opened" 600 ||
    fail "the dictation did not open the microphone within half a minute"
  sleep 1
  recording_focus=$(focused_app)
  [ -n "${PRAVIK_E2E_SHOT:-}" ] && grim "$PRAVIK_E2E_SHOT"
  paplay "$work/speech.wav"
  sleep 0.7
  stopped_at=$(date +%s%N)
  "$pravik" --toggle-transcription
  for _ in $(seq 900); do
    [ "$(grep -c "Transcription completed in\|Transcription failed" "$work/app.log" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  [ "$(grep -c "Transcription completed in\|Transcription failed" "$work/app.log" || true)" -gt "$before" ] ||
    fail "the dictation was not transcribed within a minute and a half"
}
received() { if [ -f "$work/got" ]; then tr -d '\r' <"$work/got"; fi; }

row() {  # $1: target, $2: the paste method's name for the messages
  start_target "$1"
  dictate
  [ "$recording_focus" = "$want_app" ] ||
    fail "$1 ($2): while recording the keyboard was with '$recording_focus', not the target"
  for _ in $(seq 1500); do heard_enough "$(received)" && break; sleep 0.02; done
  heard_enough "$(received)" || fail "$1 ($2): the target received '$(received)', not the words spoken ('$words')"
  # Printed, never asserted: from the second launch that stops the dictation to the text in the target.
  echo "$1 ($2): '$(received)', $((($(date -r "$work/got" +%s%N) - stopped_at) / 1000000)) ms from the stop"
  stop_field
}

start_program ""
row gtk "default paste"
# A terminal pastes on Ctrl+Shift+V, which the default paste sends to the windows it knows as terminals.
row foot "default paste"
stop_program

start_program direct
row gtk "typed"
row foot "typed"
stop_program
echo "PASS"
