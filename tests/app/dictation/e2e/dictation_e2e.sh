#!/usr/bin/env bash
# The program as a user meets it: a private sound server whose null sink stands in for the
# microphone, the program started hidden under a virtual display and its own session bus, a
# second launch with --toggle-transcription to start and stop a dictation while espeak-ng speech
# plays into the sink, then a second dictation started and stopped with SIGUSR1 and a third while the
# transcribe key is held down (XTest). Each dictation's
# words must be on the clipboard, its WAV file in the recordings folder and its row in history.db.
# Usage: dictation_e2e.sh PRAVIK_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/../../../support/e2e.sh"
pravik=$1
app_pid=""
e2e_work e2e "${2:-}" "${3:-}"
if inside; then
  trap 'if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi' EXIT
else
  trap 'stop_sound_server; rm -rf "$work"' EXIT
fi
fail_log_lines=80
e2e_home
words="best country every cut take town"
if ! inside; then
e2e_make_home
# The shipped demo model recognises espeak-ng speech of its word list.
# The paste's chord goes to whatever has the focus; copying to the clipboard keeps the text there
# after the paste, where the test reads it.
echo '{"settings":{"selected_model":"pravik-demo-en","clipboard_handling":"copy_to_clipboard"}}' \
  > "$data/settings_store.json"
start_sound_server "$work"
espeak-ng -w "$work/speech.wav" "$words"
trap 'stop_sound_server; rm -rf "$work"' EXIT
# The rest runs inside a virtual display and a session bus of its own, as a desktop gives them.
PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" inside "$work"
exit $?
fi

# The resources named as the README says, by the folder itself: the microphone's voice detector,
# the sounds and the shipped model are all found through it.
ln -sfn "$(cd "$(dirname "$pravik")" && pwd)/resources" "$work/shipped-resources"
export PRAVIK_RESOURCE_DIR="$work/shipped-resources"
"$pravik" --start-hidden > "$work/app.log" 2>&1 &
app_pid=$!
# Ready once the model registry, the microphone and the engine's manager are up.
wait_for_start || fail "the program did not get ready with its shortcuts"
sleep 1

clipboard() { xclip -o -selection clipboard 2>/dev/null || true; }
dictate() {  # $1: how to start and stop ("cli", "usr1" or "key": the transcribe key held down)
  local before
  before=$(grep -c "Transcription completed in\|Transcription failed" "$work/app.log" || true)
  local opened pasted
  opened=$(log_count "Microphone stream initialized")
  pasted=$(grep -c "paste chord sent" "$work/app.log" || true)
  case $1 in
    cli) "$pravik" --toggle-transcription ;;
    usr1) kill -USR1 "$app_pid" ;;
    key) xdotool keydown ctrl+alt+space ;;
  esac
  speak_into "$opened" || true
  case $1 in
    cli) "$pravik" --toggle-transcription ;;
    usr1) kill -USR1 "$app_pid" ;;
    key) xdotool keyup space keyup alt keyup ctrl ;;
  esac
  for _ in $(seq 150); do
    local now
    now=$(grep -c "Transcription completed in\|Transcription failed" "$work/app.log" || true)
    [ "$now" -gt "$before" ] && break
    sleep 0.1
  done
  # The tidied dictation pastes after its tidy step, later than the plain one on a loaded machine.
  for _ in $(seq 150); do
    [ "$(grep -c "paste chord sent" "$work/app.log" || true)" -gt "$pasted" ] && break
    sleep 0.1
  done
  sleep 1
}

dictate cli
grep -q "paste chord sent" "$work/app.log" || fail "the dictation's text was not pasted"
first=$(clipboard)
heard_enough "$first" 4 || fail "the clipboard holds '$first', not the words spoken ('$words')"

e2e_copy placeholder || fail "the clipboard history did not file the copy made before the dictation"
dictate usr1
second=$(clipboard)
heard_enough "$second" 4 || fail "after SIGUSR1 the clipboard holds '$second', not the words spoken"

# Each text holds at least four of the six words (the demo model is no dictation model).
# Held down past the hold threshold, the transcribe key records while it is held (push-to-talk).
e2e_copy placeholder || fail "the clipboard history did not file the copy made before the dictation"
dictate key
third=$(clipboard)
heard_enough "$third" 4 || fail "after holding the key the clipboard holds '$third', not the words spoken"

# A fourth dictation is cancelled from a second launch: nothing of it is kept or pasted.
e2e_copy 'before the cancel' || fail "the clipboard history did not file the copy made before the dictation"
"$pravik" --toggle-transcription
sleep 1.5
"$pravik" --cancel
for _ in $(seq 100); do grep -q "returned to idle state" "$work/app.log" && break; sleep 0.1; done
grep -q "returned to idle state" "$work/app.log" || fail "the cancel did not return the program to idle"
sleep 1
[ "$(clipboard)" = "before the cancel" ] || fail "the cancelled dictation changed the clipboard to '$(clipboard)'"

shopt -s nullglob
wavs=("$data"/recordings/vakro-*.wav)
[ "${#wavs[@]}" -eq 3 ] || fail "expected three WAV files, found ${#wavs[@]}"
for f in "${wavs[@]}"; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f is readable by others"
  [ "$(stat -c %s "$f")" -gt 32044 ] || fail "$f holds less than a second of audio"
done
rows=$(sqlite3 -separator '|' "$data/history.db" \
  "SELECT file_name, post_process_requested, transcription_text FROM transcription_history ORDER BY id")
[ "$(echo "$rows" | wc -l)" -eq 3 ] || fail "expected three history rows, found: $rows"
row1=$(echo "$rows" | sed -n 1p)
row2=$(echo "$rows" | sed -n 2p)
[ -f "$data/recordings/${row1%%|*}" ] || fail "the first row names a missing file: $row1"
[ -f "$data/recordings/${row2%%|*}" ] || fail "the second row names a missing file: $row2"
[ "$(echo "$row1" | cut -d'|' -f2)" = 0 ] || fail "the plain dictation asked for the tidy: $row1"
[ "$(echo "$row2" | cut -d'|' -f2)" = 1 ] || fail "the SIGUSR1 dictation did not ask for the tidy: $row2"
[ "$(echo "$row1" | cut -d'|' -f3)" = "$first" ] || fail "the first row's text differs from the clipboard"
stats=$(sqlite3 "$data/brindlewave.db" "SELECT COUNT(*) FROM dictation_stats")
[ "$stats" -eq 3 ] || fail "expected three stats rows, found $stats"

kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
echo "PASS: '$first' / '$second' / '$third'"
