#!/usr/bin/env bash
# The first words of the first dictation after start are kept: the real program under a virtual
# display with a window manager, a private sound server whose "mic" null sink stands in for the
# microphone (its monitor is the default input) beside separate "speakers" (the default output,
# where the start sound goes, as on a desktop), the transcribe key held down through XTest, and
# espeak-ng speech of the demo model's words starting 150 ms after the press. The dictation's text
# (its history row) must match the words spoken with at most one word wrong and be on the
# clipboard; a later dictation is held to the same.
# Usage: first_words_e2e.sh PRAVIK_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/e2e.sh"
. "$(dirname "$0")/../../../support/sound_server.sh"
pravik=$1
app_pid=""
wm_pid=""
e2e_work first-words "${2:-}" "${3:-}"
if inside; then
  trap 'for p in $app_pid $wm_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done' EXIT
else
  trap 'stop_sound_server; rm -rf "$work"' EXIT
fi
# The log without its blank lines.
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app.log" ] && { echo "--- the program's log:" >&2; grep -v "^\s*$" "$work/app.log" | tail -n 60 >&2; }
  exit 1
}

e2e_home
first_words="money is under the table"
later_words="best country every cut take town"
if ! inside; then
  e2e_make_home
  # Defaults but the model; the text stays on the clipboard after the paste, where it is read back.
  echo '{"settings":{"selected_model":"pravik-demo-en","clipboard_handling":"copy_to_clipboard"}}' \
    > "$data/settings_store.json"
  # The start sound goes to the speakers, as on a desktop, not into the microphone.
  start_microphone_and_speakers "$work"
  # The speech begins 150 ms into its file, and the file starts playing as the key goes down.
  for n in first later; do
    words_var="${n}_words"
    espeak-ng -w "$work/$n-raw.wav" "${!words_var}"
    sox "$work/$n-raw.wav" "$work/$n.wav" pad 0.15 0
  done
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" inside "$work"
  exit $?
fi

openbox > "$work/openbox.log" 2>&1 &
wm_pid=$!
"$pravik" --start-hidden > "$work/app.log" 2>&1 &
app_pid=$!
wait_for_start 300 || fail "the program did not get ready with its shortcuts"

clipboard() { xclip -o -selection clipboard 2>/dev/null || true; }
dictate() {  # $1: the speech file's name, $2: the words spoken
  local rows_before
  rows_before=$(history_rows)
  e2e_copy placeholder || fail "the clipboard history did not file the copy made before the dictation"
  xdotool keydown ctrl+alt+space
  paplay --device=mic "$work/$1.wav"
  sleep 0.6
  xdotool keyup space keyup alt keyup ctrl
  # The dictation's text is known once its history row is written.
  for _ in $(seq 300); do
    [ "$(history_rows)" -gt "$rows_before" ] && break
    sleep 0.1
  done
  [ "$(history_rows)" -gt "$rows_before" ] || fail "the dictation of '$2' left no history row"
  local heard wrong
  heard=$(sqlite3 -cmd ".timeout 5000" "$data/history.db" "SELECT transcription_text FROM transcription_history ORDER BY id DESC LIMIT 1")
  wrong=$(wrong_words "$heard" "$2")
  echo "heard '$heard' for '$2' ($wrong wrong); $(grep "Capture began" "$work/app.log" | tail -n 1 | sed 's/.*Capture/capture/')"
  [ "$wrong" -le 1 ] || fail "the dictation heard '$heard' for the words spoken, '$2'"
  [ -n "$heard" ] || fail "the dictation of '$2' heard nothing"
  for _ in $(seq 50); do
    [[ "$(clipboard)" == *"$heard"* ]] && break
    sleep 0.1
  done
  [[ "$(clipboard)" == *"$heard"* ]] || fail "the clipboard holds '$(clipboard)', not the dictation's '$heard'"
}

dictate first "$first_words"
sleep 1
dictate later "$later_words"
grep -q "Failed to play sound" "$work/app.log" && fail "the start or stop sound did not play"
echo PASS
