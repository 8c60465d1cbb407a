#!/usr/bin/env bash
# A screen recording on GNOME as a user makes one: a headless mutter with Xwayland, the desktop
# portal with its GNOME backend, PipeWire and WirePlumber on the test's own session bus, a private
# sound server whose null sink is the microphone, a tray host, and the program started hidden in it
# with no toolkit backend named, as a GNOME session starts it. "Record the screen" from the tray must
# leave the choice to the desktop: GNOME's own "Screen Share" dialog, which the test answers with
# keys as a user would (the monitor picked, Share pressed). About 10 s are recorded with speech
# played into the microphone, and the second click stops it: an H.264 file of the monitor's size
# that ffprobe reads, the finished-recording card, a transcript with the words spoken, and mutter's
# cast ended once the recording is. A picture of the screen while it records is kept as bar.png.
# Usage: gnome_recording_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/../../../support/e2e.sh"
e2e_desktop_test gnome-rec "$(realpath "$1")" "$(realpath "$2")" "${3:-}" "${4:-}"
tray_host=$target
support=$(cd "$here/../../../support" && pwd)
tray_pid=""
log_file="$HOME/.local/state/com.pravik.desktop/logs/pravik.log"
dialog="Screen Share"
# The virtual monitor with_mutter.sh gives the compositor.
output_size=1280x800
e2e_fail_more() {
  [ -f "$log_file" ] && { echo "--- the program's log file:"; grep '^\[' "$log_file" | grep -v TRACE | tail -n 60; }
  [ -f "$MUTTER_RUNTIME_DIR/portal-gnome.log" ] &&
    { echo "--- the portal backend's log:"; tail -n 20 "$MUTTER_RUNTIME_DIR/portal-gnome.log"; }
  [ -f "$MUTTER_RUNTIME_DIR/portal.log" ] && { echo "--- the portal's log:"; tail -n 20 "$MUTTER_RUNTIME_DIR/portal.log"; }
}
if ! inside; then
  e2e_make_home
  echo ended >"$data/setup-state"
  echo '{"settings":{"selected_model":"pravik-demo-en","onboarding_completed":true}}' >"$data/settings_store.json"
  e2e_on_desktop "$here/../../../platform/wayland/with_mutter.sh" "$words" "$pravik" "$tray_host"
fi
e2e_end_at_exit app_pid tray_pid kb_pid

program=$pravik
pravik=$work/pravik
printf '#!/bin/sh\nexec env -u GDK_BACKEND "%s" "$@"\n' "$program" >"$pravik"
chmod 755 "$pravik"

# The user's keyboard answers the desktop's dialog; the tray host takes fd 7, so the keyboard's
# commands go on fd 8.
start_keyboard mutter
exec 8>&7
kb_fd=8

. "$support/tray_capture.sh"
in_log() { grep -qF -- "$1" "$log_file" 2>/dev/null; }
start_tray_host "$tray_host"
start_in_tray "$pravik" in_log
in_log "Screen recording is not available here" && fail "the program cannot record on this desktop"

# mutter's screen casts, as PipeWire lists their streams; the daemon lives in the compositor's
# runtime folder.
casts() {
  XDG_RUNTIME_DIR=$MUTTER_RUNTIME_DIR pw-dump 2>/dev/null | python3 -c '
import json, sys
print(sum(1 for o in json.load(sys.stdin) if o.get("type") == "PipeWire:Interface:Node"
          and o["info"]["props"].get("node.name") == "mutter"
          and o["info"]["props"].get("media.class") == "Stream/Output/Video"))'
}
dialog_open() { [ "$(kb dialogs "$dialog")" != "dialogs 0" ]; }

echo "Record the screen" >&7
wait_for "the tray host did not click Record the screen" 50 grep -q "^clicked Record the screen" "$work/tray.out"
wait_for "the program did not leave the choice to the desktop" 100 in_log "Video chooser: the desktop picks what is recorded."
wait_for "the desktop's dialog did not open" 300 dialog_open
# The dialog has picked the one monitor already; a user presses Share.
answer=$(kb share "$dialog" 60)
[ "$answer" = allowed ] || fail "the desktop's dialog was not answered ($answer)"
wait_for "the recording did not start" 300 in_log ": recording started"
started=$(date +%s%N)
[ "$(casts)" -ge 1 ] || fail "mutter casts nothing while the program records"
echo "the recording started: $(casts) cast"
sleep 1
paplay "$work/speech.wav"
# The recording bar, read through Xwayland: the one shown window of the bar's width, which must stand
# at the bottom centre of the monitor as for a whole-screen recording on X11.
bar_geometry() {
  local id info
  for id in $(xwininfo -root -tree 2>/dev/null | awk '$2 == "\"Recording\":" {print $1}'); do
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    grep -q 'Map State: IsViewable' <<<"$info" || continue
    awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF} /^ *Width:/ {w = $NF}
         /^ *Height:/ {h = $NF} END {if (w == 340) print x, y, w, h}' <<<"$info"
  done | head -1
}
bar_placed() {
  local g
  g=$(bar_geometry)
  [ -n "$g" ] || return 1
  read -r bx by bw bh <<<"$g"
  [ $((bx + bw / 2 - ${output_size%x*} / 2)) -ge -2 ] && [ $((bx + bw / 2 - ${output_size%x*} / 2)) -le 2 ] &&
    [ $((by + bh)) -le "${output_size#*x}" ] && [ $((by + bh)) -ge $((${output_size#*x} - 100)) ]
}
for _ in $(seq 300); do bar_placed && break; sleep 0.1; done
bar_placed || fail "the recording bar does not stand at the bottom centre of the monitor (at: $(bar_geometry))"
echo "the recording bar stands at $(bar_geometry)"
/usr/bin/python3 "$support/mutter_screenshot.py" "$work/bar.png" "$MUTTER_RUNTIME_DIR" || fail "no picture of the screen"
while [ $(($(date +%s%N) - started)) -lt 10000000000 ]; do sleep 0.1; done
echo "Record the screen" >&7
check_recording in_log "$output_size" "$words"
no_casts() { [ "$(casts)" = 0 ]; }
wait_for "mutter still casts the screen after the stop" 100 no_casts
echo "PASS: $probe"
