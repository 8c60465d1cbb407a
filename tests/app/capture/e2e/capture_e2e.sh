#!/usr/bin/env bash
# Screenshots, the capture keys and screen recording as a user meets them: the program started
# hidden under a virtual display with a window manager, a compositor, a tray host and a sound
# server whose null sink is the microphone, a terminal in front. The capture keys (XTest) must
# reach the program and never the terminal; the full-screen and area screenshots must reach the
# clipboard and the clipboard history marked as screenshots, the text key must read with the reader
# the warm-up loaded, and the annotation editor's Copy must put the marked-up picture there; the
# record key must open the chooser,
# Space and Return start a recording of the screen while espeak-ng speech plays, the key again stops
# it, and the finished-recording card must show with a video that ffprobe reads and a transcript
# beside it; the tray's "Record the screen" must open the chooser too, and its close button close it.
# Usage: capture_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST
. "$(dirname "$0")/capture_env.sh"

# --- Every capture and marker key is the program's, and none is typed into the terminal.
for id in quick_screenshot quick_full_screen quick_window quick_annotate quick_annotate_screen quick_text \
  video_record clipboard_panel; do
  in_log "Registered vakro-keys shortcut: $id " || fail "the key of $id was not registered"
done

# --- A full-screen screenshot reaches the clipboard and the clipboard history.
front_terminal
xdotool key super+shift+2
wait_for "the full-screen screenshot did not reach the clipboard" 100 \
  bash -c 'xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx image/png'
wait_for "the full-screen screenshot is not in the clipboard history" 200 clips_at_least 1

# --- An area screenshot: the key, then a drag on the frozen screen.
front_terminal
before=$(count_in_log "Screenshot copied to the clipboard")
xdotool key super+shift+4
sleep 1.5
xdotool mousemove 300 300 mousedown 1 mousemove 400 380 sleep 0.2 mousemove 520 460 mouseup 1
wait_for "the area screenshot was not copied" 100 log_count_above "Screenshot copied to the clipboard" "$before"
in_log "Screenshot copied to the clipboard (220x160)" || fail "the area screenshot is not the area dragged"
wait_for "the area screenshot is not in the clipboard history" 100 clips_at_least 2
# Each filed picture is marked as a screenshot, which the Screenshots page lists.
for png in $(sqlite3 "$data/history.db" "SELECT image_path FROM clips WHERE kind = 'image'"); do
  grep -qa Screenshot "$png" || fail "the clip $png is not marked as a screenshot"
done

# --- The text key reads the area with the reader the warm-up loaded: no reader is loaded for it.
front_terminal
loaded=$(count_in_log "A text reader was loaded")
before=$(count_in_log "Read ")
xdotool key super+shift+1
sleep 1.5
xdotool mousemove 30 30 mousedown 1 mousemove 200 60 sleep 0.2 mousemove 420 140 mouseup 1
wait_for "the text capture did not read the area" 150 log_count_above "Read " "$before"
[ "$(count_in_log "A text reader was loaded")" -eq "$loaded" ] || fail "the text capture loaded a reader of its own"

# --- The annotate key opens the editor on the screen; an arrow drawn and Copy put the marked-up
# picture on the clipboard and in its history.
front_terminal
xdotool key super+shift+7
editor_window() { xdotool search --onlyvisible --name '^Screenshot$' 2>/dev/null | head -1; }
wait_for "the annotate key did not open the editor" 150 bash -c "xdotool search --onlyvisible --name '^Screenshot\$' >/dev/null"
sleep 1.5
xdotool mousemove 500 420 mousedown 1 mousemove 600 480 sleep 0.1 mousemove 760 600 mouseup 1
sleep 0.5
import -window root "$work/editor.png"
cp "$work/editor.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-editor.png" 2>/dev/null || true
geometry=$(xwininfo -id "$(editor_window)")
left=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")
top=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
# Copy is the last button of the toolbar, at the window's top right.
xdotool mousemove $((left + width - 45)) $((top + 24)) click 1
wait_for "Copy did not close the editor" 100 bash -c "! xdotool search --onlyvisible --name '^Screenshot\$' >/dev/null"
wait_for "the annotated picture is not in the clipboard history" 100 clips_at_least 3
xclip -o -selection clipboard -t image/png > "$work/annotated.png" || fail "the clipboard holds no picture after Copy"
import -window root "$work/screen-now.png"
changed=$(compare -metric AE "$work/annotated.png" "$work/screen-now.png" null: 2>&1 || true)
[ "${changed%% *}" -gt 200 ] 2>/dev/null || fail "the copied picture does not carry the arrow ($changed pixels differ)"

# --- The record key opens the chooser; Space picks the screen, Return starts; the key stops.
front_terminal
xdotool key super+shift+5
wait_for "the record key did not show the chooser" 150 chooser_visible
sleep 1
xdotool key space
sleep 0.3
xdotool key Return
wait_for "the recording did not start" 200 in_log ": recording started"
sleep 1
paplay "$work/speech.wav"
sleep 1
xdotool key super+shift+5
wait_for "the finished-recording card did not show" 300 in_log "The finished-recording card shows"
import -window root "$work/card.png"
cp "$work/card.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-card.png" 2>/dev/null || true
video=$(find "$HOME" -name '*.mp4' -newer "$work/speech.wav" -not -path '*/.agent/*' | grep -v '/media/' | head -1)
[ -n "$video" ] || fail "no recording was written"
probe=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -show_entries \
  format=duration -of default=noprint_wrappers=1 "$video") || fail "ffprobe cannot read $video"
grep -q '^codec_name=h264' <<<"$probe" || fail "the recording is not an H.264 video: $probe"
grep -q '^width=1280' <<<"$probe" || fail "the recording is not of the whole screen: $probe"
transcript="${video%.mp4}.transcript.txt"
wait_for "no transcript was written beside $video" 600 test -s "$transcript"

# --- None of the keys reached the terminal.
sleep 0.5
typed=$(cat "$work/typed.txt" 2>/dev/null || true)
[ -z "$typed" ] || fail "the capture keys typed '$typed' into the application in front"

# --- The tray's "Record the screen" opens the chooser; its close button closes it.
xdotool key Escape
sleep 1
echo "Record the screen" >&7
wait_for "the tray host could not click Record the screen" 50 grep -q '^clicked Record the screen' "$work/tray.out"
before=$(count_in_log "Video chooser closed")
wait_for "the tray's Record the screen did not show the chooser" 150 chooser_visible
sleep 2
import -window root "$work/chooser.png"
cp "$work/chooser.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-chooser.png" 2>/dev/null || true
# The toolbar's close button, at the foot of the screen (the toolbar is centred on a 1280 x 800 screen).
xdotool mousemove 561 680 click 1
wait_for "the chooser's close button did not close it" 100 log_count_above "Video chooser closed" "$before"

echo "PASS: $(basename "$video"): $(tr '\n' ' ' <<<"$probe"); transcript: $(head -c 80 "$transcript")"
