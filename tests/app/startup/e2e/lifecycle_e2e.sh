#!/usr/bin/env bash
# The program's life as a user meets it, under a virtual display and a session bus of its own:
# a settings file cut short is put back from its kept copy at launch, the main window shows the page
# (a screenshot is taken and must not be blank), a second launch with each option reaches the running copy and ends with 0, --start-hidden
# keeps the window hidden until a plain second launch (but not after an update), and SIGTERM, during
# start-up, while a dictation records (ALSA's null device as the microphone) or while
# running, ends the program with status 0 and the single-instance socket removed.
# Usage: lifecycle_e2e.sh PRAVIK_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/e2e.sh"
pravik=$(realpath "$1")
app_pid=""
e2e_work life "${2:-}" "${3:-}"
if inside; then
  trap 'if [ -n "$app_pid" ]; then kill -9 "$app_pid" 2>/dev/null || true; fi' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
e2e_home
if ! inside; then
  e2e_make_home
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" inside "$work"
  exit $?
fi

socket_left() { [ -S "$XDG_RUNTIME_DIR/com.pravik.desktop.instance" ]; }
start() {
  : > "$work/app.log"
  "$pravik" "$@" >> "$work/app.log" 2>&1 &
  app_pid=$!
  wait_for_log "speech engine's manager are ready" || fail "the program did not get ready ($*)"
}
stop_with_term() {
  kill -TERM "$app_pid"
  local status=0
  timeout 20 tail --pid="$app_pid" -f /dev/null || fail "SIGTERM did not end the program"
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" = 0 ] || fail "the program ended with $status after SIGTERM"
  socket_left && fail "the single-instance socket was left behind"
  return 0
}
main_visible() { xdotool search --onlyvisible --name '^Pravik$' >/dev/null 2>&1; }
wait_visible() {  # $1: yes or no
  for _ in $(seq 100); do
    if main_visible; then [ "$1" = yes ] && return 0; else [ "$1" = no ] && return 0; fi
    sleep 0.1
  done
  return 1
}

# 0. Without any display: a sentence saying so, the program stays up without windows, a second launch
# reaches it, and SIGTERM ends it with 0 and no socket left for the next launch.
: > "$work/app.log"
DISPLAY= WAYLAND_DISPLAY= "$pravik" >> "$work/app.log" 2>&1 &
app_pid=$!
wait_for_log "speech engine's manager are ready" || fail "the program did not get ready without a display"
grep -qF "it runs without them until it is started in a desktop session" "$work/app.log" ||
  fail "the missing display was not explained"
grep -qF "Gtk-CRITICAL" "$work/app.log" && fail "the run without a display called GTK without a display"
kill -0 "$app_pid" 2>/dev/null || fail "the program did not stay up without a display"
(cd "$work" && DISPLAY= WAYLAND_DISPLAY= timeout 20 "$pravik" --toggle-transcription) ||
  fail "the second launch did not reach the copy without a display"
wait_for_log "The pill says: noMicrophone" 100 ||
  fail "the copy without a display did not act on --toggle-transcription"
stop_with_term
mv "$work/app.log" "$work/nodisplay.log"

# 1. A settings file cut short, with a sound kept copy beside it.
printf '{"settings":{"start_hidden":false,"app_language":"en"}}' > "$data/settings_store.json.last-good"
printf '{"settings":{"start_hid' > "$data/settings_store.json"
start
grep -qF "settings_store.json was damaged; its kept copy was put back" "$work/app.log" ||
  fail "the damaged settings file was not rescued"
ls "$data" | grep -q '^settings_store.json.unreadable-' || fail "the damaged file was not set aside"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))["settings"]' "$data/settings_store.json" ||
  fail "the settings file was not put back"
grep -qF "the change was not saved" "$work/app.log" && fail "the rescued settings still refuse changes"
wait_visible yes || fail "the main window was not shown"
sleep 3  # the page draws
xwd -root -silent > "$work/main.xwd"
convert "$work/main.xwd" "$work/main.png"
spread=$(convert "$work/main.png" -format '%[fx:standard_deviation]' info:)
python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > 0.02 else 1)' "$spread" ||
  fail "the main window looks blank (spread $spread)"
cp "$work/main.png" "${PRAVIK_SCREENSHOT_DIR:-$work}/lifecycle-main.png" 2>/dev/null || true

# The recording overlay panel exists from the start, hidden until a dictation shows it.
xdotool search --name '^Recording$' >/dev/null 2>&1 || fail "there is no recording overlay panel"
xdotool search --onlyvisible --name '^Recording$' >/dev/null 2>&1 && fail "the overlay panel shows at start"

# 2. Second launches: each ends with 0 and the running copy acts on it.
for options in "--edit-recording clip.mp4" "--close-editor" "--cancel" ""; do
  # shellcheck disable=SC2086
  (cd "$work" && timeout 20 "$pravik" $options) || fail "the second launch '$options' did not end with 0"
done
# clip.mp4 does not exist: the editor refuses it and stays closed.
wait_for_log "--edit-recording: That recording is gone" 50 || fail "--edit-recording was not handled"
wait_for_log "--close-editor: the recording editor was asked to close" 50 || fail "--close-editor was not handled"
timeout 20 "$pravik" --toggle-transcription || fail "--toggle-transcription did not end with 0"
# Without a microphone the dictation cannot start; the coordinator still received the press.
wait_for_log "The pill says: noMicrophone" 50 || fail "the toggle did not reach the coordinator"
timeout 20 "$pravik" --cancel || fail "--cancel did not end with 0"

# 3. SIGTERM while running: a clean end, and the socket goes.
timeout 20 "$pravik" --toggle-post-process || fail "--toggle-post-process did not end with 0"
stop_with_term
grep -qF "Asked to end by a signal" "$work/app.log" || fail "the quit was not logged"

# 4. --start-hidden: no window until a plain second launch shows it.
start --start-hidden
wait_for_log "This launch: " 100 || fail "the launch kind was not logged"
sleep 2
main_visible && fail "--start-hidden showed the main window"
timeout 20 "$pravik" || fail "the plain second launch did not end with 0"
wait_visible yes || fail "a plain second launch did not show the main window"
stop_with_term

# 5. The first launch after an update opens the main window even when asked to start hidden.
touch "$data/.pravik-show-after-update"
start --start-hidden
wait_visible yes || fail "the first launch after an update did not show the main window"
[ -e "$data/.pravik-show-after-update" ] && fail "the after-update marker was left in place"
stop_with_term

# 6. SIGTERM while a dictation records: ALSA's null device stands in for a microphone.
printf 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n' > "$HOME/.asoundrc"
start
timeout 20 "$pravik" --toggle-transcription || fail "--toggle-transcription did not end with 0"
if wait_for_log "Microphone stream initialized" 100; then
  sleep 0.5
  stop_with_term
else
  # CI installs ALSA and its null device, so there the part may not fall away.
  [ "${CI:-}" = true ] && fail "ALSA's null device did not open as a microphone"
  echo "note: ALSA's null device did not open as a microphone; the dictation part is skipped" >&2
  stop_with_term
fi
rm -f "$HOME/.asoundrc"

# 7. SIGTERM during start-up ends cleanly too.
: > "$work/app.log"
"$pravik" >> "$work/app.log" 2>&1 &
app_pid=$!
sleep 0.5
stop_with_term
echo "lifecycle e2e: all passed"
