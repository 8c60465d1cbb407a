#!/usr/bin/env bash
# Muting the output while recording, in the real program: a private sound server with a "speakers"
# sink (the output the user hears) beside a "mic" sink whose monitor is the microphone. With the
# setting on, the speakers are muted while a dictation records and given back when it is stopped
# (its words still pasted) or cancelled; a mute the user had set stays; the program's end while
# recording gives the output back, and so does the next start after the program was killed. The
# desktop is X11 (Xvfb, the words read from the clipboard), a headless sway or a headless mutter
# without Xwayland, with PipeWire running beside the sound server as on GNOME (the words read from
# Home's history, nothing pasted).
# Usage: mute_e2e.sh PRAVIK_EXECUTABLE [x11|sway|mutter]
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/../../../support/e2e.sh"
pravik=$1
desktop=${2:-x11}
app_pid=""
e2e_work "mute-$desktop" "${3:-}" "${4:-}"
if inside; then
  trap 'if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi' EXIT
else
  trap 'stop_sound_server; rm -rf "$work"' EXIT
fi
fail_log_lines=80
desktop_run=${XDG_RUNTIME_DIR:-}  # inside, the compositor's
e2e_home
words="best country every cut take town"
here=$(cd "$(dirname "$0")" && pwd)
if ! inside; then
e2e_make_home
# The compositors' runtime folders belong to them: the work folder must be theirs to read too.
chmod 755 "$work"
paste='"clipboard_handling":"copy_to_clipboard"'
[ "$desktop" = x11 ] || paste='"paste_method":"none"'
echo '{"settings":{"selected_model":"pravik-demo-en",'"$paste"',"mute_while_recording":true,"audio_feedback":false}}' \
  > "$data/settings_store.json"
start_microphone_and_speakers "$work"
espeak-ng -w "$work/speech.wav" "$words"
trap 'stop_sound_server; rm -rf "$work"' EXIT
case $desktop in
  x11) PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$here/../../../shell/with_xvfb.sh" "$0" "$pravik" x11 inside "$work" ;;
  sway) dbus-run-session -- "$here/../../../platform/wayland/with_sway.sh" "$0" "$pravik" sway inside "$work" ;;
  mutter) MUTTER_NO_X11=1 dbus-run-session -- "$here/../../../platform/wayland/with_mutter.sh" "$0" "$pravik" mutter inside "$work" ;;
  *) fail "no such desktop: $desktop" ;;
esac
exit $?
fi

case $desktop in
  sway)
    sock=$(find "$desktop_run" -maxdepth 1 -name 'sway-ipc.*.sock' | head -1)
    [ -n "$sock" ] || fail "the compositor has no control socket"
    export SWAYSOCK="$sock" WAYLAND_DISPLAY="$desktop_run/$WAYLAND_DISPLAY"
    ;;
  mutter)
    # GNOME's PipeWire runs for the screen beside the sound server that plays the sound: its tool
    # reaches it, as in such a session.
    export PIPEWIRE_RUNTIME_DIR="$MUTTER_RUNTIME_DIR"
    ;;
esac

ln -sfn "$(cd "$(dirname "$pravik")" && pwd)/resources" "$work/shipped-resources"
export PRAVIK_RESOURCE_DIR="$work/shipped-resources"

speakers_muted() { pactl get-sink-mute speakers | grep -q 'Mute: yes'; }
# Waits (generously: a loaded machine) until the speakers are muted ("yes") or playing ("no").
wait_speakers() {
  for _ in $(seq 200); do
    [ "$(pactl get-sink-mute speakers | sed -n 's/^Mute: //p')" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
runs=0
start_program() {
  # Each start has a log of its own: the waits look for its own ready lines.
  runs=$((runs + 1))
  [ -f "$work/app.log" ] && mv "$work/app.log" "$work/app-$runs.log"
  "$pravik" --start-hidden > "$work/app.log" 2>&1 &
  app_pid=$!
  wait_for_start || fail "the program did not get ready with its shortcuts"
}
clipboard() { xclip -o -selection clipboard 2>/dev/null || true; }
completed() { log_count "Transcription completed in\|Transcription failed"; }
# The words of the latest dictation: on X11 what it copied, elsewhere what Home keeps.
latest_words() {
  if [ "$desktop" = x11 ]; then
    clipboard
  else
    sqlite3 -cmd ".timeout 5000" "$data/history.db" \
      "SELECT transcription_text FROM transcription_history ORDER BY id DESC LIMIT 1" 2>/dev/null || true
  fi
}

start_program

# Output playing: muted while recording, given back at the stop, and the words still arrive.
pactl set-sink-mute speakers 0
before=$(completed)
opened=$(log_count "Microphone stream initialized")
"$pravik" --toggle-transcription
wait_for_more "Microphone stream initialized" "$opened" 400 || fail "the microphone did not open"
wait_speakers yes || fail "the speakers were not muted while recording"
sleep 0.5
paplay --device=mic "$work/speech.wav"
sleep 0.7
speakers_muted || fail "the speakers were given back before the stop"
"$pravik" --toggle-transcription
wait_speakers no || fail "the speakers stayed muted after the stop"
wait_for_more "Transcription completed in\|Transcription failed" "$before" 300 || fail "the dictation was not transcribed"
for _ in $(seq 100); do heard_enough "$(latest_words)" 4 && break; sleep 0.1; done
heard_enough "$(latest_words)" 4 || fail "the dictation gave '$(latest_words)', not the words spoken ('$words')"

# The user's own mute stays after a dictation.
pactl set-sink-mute speakers 1
before=$(completed)
opened=$(log_count "Microphone stream initialized")
"$pravik" --toggle-transcription
wait_for_more "Microphone stream initialized" "$opened" 400 || fail "the microphone did not open"
sleep 0.5
paplay --device=mic "$work/speech.wav"
sleep 0.7
"$pravik" --toggle-transcription
wait_for_more "Transcription completed in\|Transcription failed" "$before" 300 || fail "the second dictation did not end"
sleep 1
speakers_muted || fail "the dictation lifted the user's own mute"

# A cancelled dictation gives the output back.
pactl set-sink-mute speakers 0
"$pravik" --toggle-transcription
wait_speakers yes || fail "the speakers were not muted for the dictation to cancel"
"$pravik" --cancel
wait_speakers no || fail "the speakers stayed muted after the cancel"

# The program ends while recording: the output is given back.
"$pravik" --toggle-transcription
wait_speakers yes || fail "the speakers were not muted before the program's end"
kill -TERM "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
speakers_muted && fail "the program ended with the speakers muted"

# Killed while recording: the next start gives the output back.
start_program
"$pravik" --toggle-transcription
wait_speakers yes || fail "the speakers were not muted before the kill"
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
speakers_muted || fail "the speakers were given back without the program (the test proves nothing)"
start_program
wait_speakers no || fail "the start after a kill left the speakers muted"

kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
echo "PASS on $desktop: '$(latest_words)'"
