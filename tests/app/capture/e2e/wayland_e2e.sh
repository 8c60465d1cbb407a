#!/usr/bin/env bash
# Screenshots and screen recording on a Wayland desktop as a user meets them: a headless sway on a
# session bus of the test's own, a private sound server whose null sink is the microphone, a tray
# host, and the program started hidden in it. This compositor gives a program no global keys, so
# both are started from the tray menu.
# - screenshot: with the desktop portal (PipeWire, the wlroots portal backend, the portal), a
#   screenshot of the whole screen, a terminal with a line of text on it, must reach the clipboard
#   history as a picture of the output's size marked as a screenshot, more than the plain
#   background, and the portal's own file must not be left behind.
# - recording: the wlroots backend cannot cast without a GPU, so a stand-in answers the ScreenCast
#   interface as the portal does and hands out a moving test picture of the output's size from the
#   test's PipeWire daemon. "Record the screen" must ask the desktop for a screen or a window (no
#   chooser of the program's own), record about 10 s with speech played into the microphone, and
#   the second click must stop it: an H.264 file of the output's size that ffprobe reads, the
#   finished-recording card, a transcript with the words spoken, and the cast's session closed.
# Usage: wayland_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST screenshot|recording
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/../../../support/e2e.sh"
part=$3
e2e_desktop_test wl-capture "$(realpath "$1")" "$(realpath "$2")" "${4:-}" "${5:-}"
tray_host=$target
support=$(cd "$here/../../../support" && pwd)
tray_pid=""
term_pid=""
cast_pid=""
log_file="$HOME/.local/state/com.pravik.desktop/logs/pravik.log"
e2e_fail_more() {
  [ -f "$log_file" ] && { echo "--- the program's log file:"; grep '^\[' "$log_file" | grep -v TRACE | tail -n 60; }
  [ -f "$work/portal.log" ] && { echo "--- the portal's log:"; tail -n 20 "$work/portal.log"; }
}
if ! inside; then
  e2e_make_home
  echo ended >"$data/setup-state"
  echo '{"settings":{"selected_model":"pravik-demo-en","onboarding_completed":true}}' >"$data/settings_store.json"
  e2e_on_desktop "$here/../../../platform/wayland/with_sway.sh" "$words" "$pravik" "$tray_host" "$part"
fi

. "$support/portal_desktop.sh"
e2e_end_at_exit app_pid tray_pid term_pid cast_pid
e2e_end_more() { stop_portal_desktop; }
sock=$(find "$desktop_run" -maxdepth 1 -name 'sway-ipc.*.sock' | head -1)
[ -n "$sock" ] || fail "the compositor has no control socket"
export SWAYSOCK="$sock"
# The compositor's runtime folder is its user's; everything of the test's own lives in its own.
export WAYLAND_DISPLAY="$desktop_run/$WAYLAND_DISPLAY"
output_size=$(swaymsg -t get_outputs -r |
  python3 -c 'import json,sys; o=json.load(sys.stdin)[0]["current_mode"]; print("%dx%d" % (o["width"], o["height"]))')
if [ "$part" = screenshot ]; then
  start_portal_desktop "$work" || fail "the desktop portal did not start"
else
  start_pipewire "$work" || fail "PipeWire did not start"
  # The test picture, published as the node a desktop's cast would be.
  start_test_picture "$work" pravik-test-output "${output_size%x*}" "${output_size#*x}" 30 ||
    fail "the test picture did not appear as a PipeWire node"
  # The stand-in needs the D-Bus bindings of the system's Python.
  for py in python3 /usr/bin/python3; do "$py" -c 'import dbus, gi' 2>/dev/null && break; done
  "$py" "$here/cast_portal.py" "$node" "${output_size%x*}" "${output_size#*x}" "$work/cast.log" \
    >"$work/cast.out" 2>&1 &
  cast_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/cast.log" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$work/cast.log" 2>/dev/null || fail "the stand-in portal did not start: $(cat "$work/cast.out")"
fi

. "$support/tray_capture.sh"
in_log() { grep -qF -- "$1" "$log_file" 2>/dev/null; }
start_tray_host "$tray_host"
start_in_tray "$pravik" in_log

if [ "$part" = recording ]; then
  # --- "Record the screen" asks the desktop, records, and the second click stops.
  echo "Record the screen" >&7
  wait_for "the tray host did not click Record the screen" 50 grep -q "^clicked Record the screen" "$work/tray.out"
  wait_for "the recording did not start" 200 in_log ": recording started"
  started=$(date +%s%N)
  in_log "Video chooser: the desktop picks what is recorded." || fail "the program showed a chooser of its own"
  grep -q "select types=3 cursor=2" "$work/cast.log" ||
    fail "the desktop was not asked for a screen or a window with the pointer: $(cat "$work/cast.log")"
  sleep 1
  paplay "$work/speech.wav"
  while [ $(($(date +%s%N) - started)) -lt 10000000000 ]; do sleep 0.1; done
  echo "Record the screen" >&7
  check_recording in_log "$output_size" "$words"
  wait_for "the desktop's cast was not closed after the stop" 100 grep -q '^close' "$work/cast.log"
  echo "PASS"
  exit 0
fi

in_log "Screen captures are off" && fail "the program found no screen to capture"

foot sh -c "printf 'Pravik on Wayland'; : > '$work/term-up'; exec sleep 600" >"$work/term.log" 2>&1 &
term_pid=$!
wait_for "the terminal did not start" 100 test -f "$work/term-up"
sleep 0.5

# --- A screenshot of the whole screen from the tray reaches the clipboard history.
echo "Screenshot of the whole screen" >&7
wait_for "the tray host did not click the screenshot item" 50 grep -q "clicked Screenshot of the whole screen" "$work/tray.out"
newest_picture
[ "$size" = "$output_size" ] || fail "the screenshot is $size, the output $output_size"
[ "$variety" -gt 8 ] || fail "the screenshot is a plain picture ($variety byte values), not the screen with its terminal"
in_log "Screenshot copied to the clipboard ($size)" || fail "the program did not say it copied the screenshot"
# The portal's file was read and removed: a screenshot lands only where Pravik keeps it.
shot_uri=$(grep -o 'file://[^ ]*\.png' "$work/portal-wlr.log" | tail -1 || true)
[ -z "$shot_uri" ] || [ ! -e "${shot_uri#file://}" ] || fail "the portal's screenshot file ${shot_uri#file://} was left behind"
echo "PASS"
