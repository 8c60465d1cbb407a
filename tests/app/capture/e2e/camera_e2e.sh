#!/usr/bin/env bash
# The camera in a Studio take, in the real program in the scene of the capture suites. A camera
# streams to one reader, so the bubble's reader is the only one: the suite's camera is a drawn test
# picture of 1280 x 720 behind the same device interface, and the take's own camera film must come
# out at that size while the bubble goes on showing the camera on the screen.
# Usage: camera_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST
video_settings='{"mode": "studio", "source": "screen", "instant_keep_days": 1, "studio_keep_days": 30,
  "transcribe": false, "save_dir": null, "bar_position": null, "system_sound": false, "keys": false,
  "camera": true, "camera_device": "lavfi:testsrc2=size=1280x720:rate=30", "camera_width": null,
  "camera_size": "medium", "camera_shape": "circle", "camera_spot": null, "microphone": null,
  "mic_off": false, "fps": 30, "half_size": false}'
. "$(dirname "$0")/capture_env.sh"

# Strongly coloured pixels in the screenshot (the test picture's bars against grey windows).
colourful() {
  convert "$1" -colorspace HSL -channel G -separate +channel -threshold 50% -format '%[fx:int(mean*w*h)]' info:
}

front_terminal
xdotool key super+shift+5
wait_for "the record key did not show the chooser" 150 chooser_visible
wait_for "the camera bubble did not show over the pick" 100 in_log "Camera picture shown"
sleep 1
xdotool key space
sleep 0.3
xdotool key Return
wait_for "the Studio take did not start" 300 in_log ": recording started"
sleep 2
import -window root "$work/take.png"
cp "$work/take.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-camera-take.png" 2>/dev/null || true
[ "$(colourful "$work/take.png")" -gt 5000 ] || fail "the bubble does not show the camera while the take films it"
# The bubble still moves: two shots a moment apart differ where it is.
sleep 0.5
import -window root "$work/take2.png"
moved=$(compare -metric AE "$work/take.png" "$work/take2.png" null: 2>&1 || true)
[ "${moved%% *}" -gt 100 ] 2>/dev/null || fail "the bubble's picture stood still during the take ($moved pixels changed)"
sleep 1
xdotool key super+shift+5
wait_for "the take did not stop" 300 in_log ": Stopped {"
in_log "The camera's picture was shared with the recorder" || fail "the recorder did not take the bubble's camera"
video=$(find "$data/videos" -maxdepth 1 -name '*.mp4' | head -1)
[ -n "$video" ] || fail "no recording was written"
camera="$video.media/camera.mp4"
wait_for "the take has no camera film" 300 test -s "$camera"
sleep 1
size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$camera") ||
  fail "ffprobe cannot read the camera film"
[ "$size" = "1280,720" ] || fail "the camera film is $size, not the camera's own 1280,720"
screen=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$video")
grep -q "Device or resource busy\|Could not film with the camera" "$log_file" && fail "the camera was opened a second time"
echo "PASS: camera film $size beside a screen take of $screen"
