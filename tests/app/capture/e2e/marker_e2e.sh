#!/usr/bin/env bash
# The dictation marker as a user meets it, in the scene of the capture suites: while a dictation
# records, the marker's key takes the marker up and shows its ink over the screen, strokes dragged
# with the mouse are counted and drawn, the key again puts it down and the shot, with the drawing in
# it, joins the dictation; the pill's pen does the same with the mouse and shows its label, and a
# marker put down with nothing drawn shoots nothing; the story's previews open its list, which goes
# back to them; without a compositing manager the marker is not taken up. The marker's keys are the
# program's only while the dictation records, and no key reaches the terminal in front.
# Usage: marker_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST
. "$(dirname "$0")/capture_env.sh"

# --- The marker, while a dictation records: its key takes it up and shows the ink over the screen,
# two strokes are counted, the key again puts it down and the shot, with the ink in it, joins the
# dictation; the pill's pen takes it up again, shows its label, and puts it down without a drawing,
# which shoots nothing. Its keys are given back after the dictation.
red_pixels() {  # pixels of the marker's red in a picture
  convert "$1" -fuzz 12% -fill black +opaque "#EF3B36" -fill white -opaque "#EF3B36" -format '%[fx:round(mean*w*h)]' info:
}
shots_in_stories() { find "$data/stories" -name '[0-9]*.png' ! -name '*.thumb.png' 2>/dev/null | wc -l; }
"$pravik" --toggle-transcription
wait_for "the marker's key was not taken for the dictation" 100 in_log "Registered vakro-keys shortcut: marker_draw "
front_terminal
strokes_before=$(count_in_log "Marker stroke ")
xdotool key ctrl+alt+2
wait_for "the marker's key did not show its ink over the screen" 100 chooser_visible
sleep 0.8
xdotool mousemove 600 300 mousedown 1 mousemove 650 320 sleep 0.1 mousemove 760 380 sleep 0.1 mousemove 820 470 mouseup 1
sleep 0.2
xdotool mousemove 600 500 mousedown 1 mousemove 700 520 sleep 0.1 mousemove 820 540 mouseup 1
wait_for "the two strokes were not counted" 50 in_log "Marker stroke 2 ended on sheet 1"
[ "$(count_in_log "Marker stroke ")" -eq $((strokes_before + 2)) ] || fail "the marker counted other than two strokes"
import -window root "$work/marker.png"
cp "$work/marker.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-marker.png" 2>/dev/null || true
[ "$(red_pixels "$work/marker.png")" -gt 300 ] || fail "the strokes were not drawn on the screen"
xdotool key ctrl+alt+2
wait_for "putting the marker down took no shot" 100 in_log "The marker's drawing joined the dictation as shot 1"
shot=$(find "$data/stories" -name '01.png' | head -1)
[ -n "$shot" ] || fail "the marker's shot is not in the dictation's folder"
[ "$(red_pixels "$shot")" -gt 300 ] || fail "the marker's shot does not hold the drawing"
# The ink page's own hint, dark at the top of the screen while drawing, has gone before the shot.
hint=$(convert "$shot" -crop 6x6+451+39 +repage -format '%[fx:round(100*mean)]' info:)
[ "$hint" -gt 30 ] || fail "the marker's shot holds the ink page's hint (brightness $hint)"
wait_for "the ink did not go after the shot" 60 bash -c '! '"$(declare -f chooser_visible)"'; ! chooser_visible'
# The pill's pen: hovering it shows its label (the window makes room for it), a click takes the
# marker up, and a second click with nothing drawn puts it down without a shot.
pill=""
for w in $(xdotool search --onlyvisible --name '^Recording$' 2>/dev/null); do
  xwininfo -id "$w" | grep -q 'Width: 1280' || { pill=$w; break; }
done
[ -n "$pill" ] || fail "the pill is not on the screen"
pill_geometry() {
  local g
  g=$(xwininfo -id "$pill")
  left=$(awk '/Absolute upper-left X/ {print $4}' <<<"$g")
  top=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$g")
  width=$(awk '/Width:/ {print $2}' <<<"$g")
  height=$(awk '/Height:/ {print $2}' <<<"$g")
}
# The pen stands left of the red Done button, the rightmost red of the pill.
pill_geometry
plain_height=$height
# The window shows before its page has painted, on a busy machine a while before: the screen is
# read again until the red is there.
red_box=""
pill_red() {
  import -window root "$work/pill.png"
  red_box=$(convert "$work/pill.png" -crop "${width}x${height}+${left}+${top}" +repage -fuzz 8% -fill black \
    +opaque "#ff5a5f" -trim -format '%w %h %X %Y' info: 2>/dev/null)
  read -r red_w _ red_x red_y <<<"$red_box"
  # Nothing red trims to nothing, one pixel at -1-1.
  [[ ${red_x:-} == +* ]] && [[ ${red_y:-} == +* ]]
}
wait_for "the pill's Done button was not drawn" 100 pill_red
pen_x=$((left + ${red_x#+} + red_w - 15 - 40)) pen_y=$((top + ${red_y#+} + 15))
# The pill takes the mouse once the pointer is over it; the pen hears it at the next move.
xdotool mousemove $((pen_x - 2)) "$pen_y" sleep 0.3 mousemove "$pen_x" "$pen_y"
labelled() { pill_geometry; [ "$height" -gt "$plain_height" ]; }
wait_for "hovering the pen made no room for its label" 50 labelled
sleep 0.5
import -window root "$work/pen-label.png"
cp "$work/pen-label.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-pen-label.png" 2>/dev/null || true
xdotool click 1
wait_for "the pill's pen did not take the marker up" 100 chooser_visible
sleep 0.5
shots_before=$(count_in_log "The marker's drawing joined the dictation")
pill_geometry
xdotool mousemove "$pen_x" "$pen_y" click 1
wait_for "the pill's pen did not put the marker down" 60 bash -c '! '"$(declare -f chooser_visible)"'; ! chooser_visible'
sleep 1
[ "$(count_in_log "The marker's drawing joined the dictation")" -eq "$shots_before" ] ||
  fail "the marker put down with nothing drawn took a shot"
xdotool mousemove 640 300
wait_for "the pen's label did not give its room back" 50 bash -c "[ \$(xwininfo -id $pill | awk '/Height:/ {print \$2}') -eq $plain_height ]"

# The story's stack, left of the pen, opens the previews as the pointer rests on it; from them
# the list shows a row for the drawing and one that goes back, and leaving the pill closes them.
xdotool mousemove $((pen_x - 47)) "$pen_y" sleep 0.3 mousemove $((pen_x - 45)) "$pen_y"
previews() { pill_geometry; [ "$height" -gt $((plain_height + 100)) ]; }
wait_for "resting on the story's stack did not open its previews" 50 previews
sleep 0.5
import -window root "$work/previews.png"
cp "$work/previews.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-previews.png" 2>/dev/null || true
# The list button follows the picture and the add button, in the middle of the bar over the pill:
# its place is read once the pill has stopped growing, which a loaded machine draws late.
settled() {
  pill_geometry; local before="$left $top $width $height"
  sleep 0.3
  pill_geometry; [ "$before" = "$left $top $width $height" ]
}
wait_for "the story's previews did not settle" 50 settled
xdotool mousemove $((left + 204)) $((top + 8 + (height - plain_height - 8) / 2)) click 1
# Two rows of 44 points and the list's edges (8) over the pill, with the bar's 36.
listed() { pill_geometry; [ "$height" -eq $((plain_height + 2 * 44 + 8 + 36)) ]; }
wait_for "the list button did not open the story's list" 50 listed
sleep 0.5
import -window root "$work/list.png"
cp "$work/list.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-list.png" 2>/dev/null || true
# Its last row goes back to the pictures; the pill keeps them open while it changes size.
pill_geometry
xdotool mousemove $((left + 40)) $((top + 8 + 4 + 44 + 22)) click 1
back() { pill_geometry; [ "$height" -eq $((plain_height + 112)) ]; }
wait_for "the list's last row did not go back to the pictures" 50 back
xdotool mousemove 640 200
wait_for "leaving the pill did not close the story's previews" 50 bash -c "[ \$(xwininfo -id $pill | awk '/Height:/ {print \$2}') -eq $plain_height ]"
# Without a compositing manager the see-through ink would cover the screen: the key then takes
# nothing up.
kill "$compositor" 2>/dev/null || true
sleep 0.5
xdotool key ctrl+alt+2
wait_for "without a compositing manager the marker was taken up" 50 in_log "The marker cannot draw without a compositing manager"
sleep 0.5
chooser_visible && fail "without a compositing manager the ink covers the screen"
"$pravik" --toggle-transcription
wait_for "the marker's key was not given back after the dictation" 150 in_log "Unregistered vakro-keys shortcut: marker_draw"
sleep 0.5
typed=$(cat "$work/typed.txt" 2>/dev/null || true)
[ -z "$typed" ] || fail "the marker's keys typed '$typed' into the application in front"
echo "PASS: a drawing of two strokes joined the dictation as its shot ($(red_pixels "$shot") red pixels)"
