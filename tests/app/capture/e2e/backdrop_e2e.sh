#!/usr/bin/env bash
# A picture of the user's own as the backdrop of a recording, in the real program in the scene of
# the capture suites: a Studio take opens the editor, its backdrop panel's "Picture…" opens the
# desktop's file dialog, and the picture chosen there is kept in the edit, shows in its swatch and
# is drawn behind the recording in the editor's preview and in the exported video.
# Usage: backdrop_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST
video_settings='{"mode": "studio", "source": "screen", "instant_keep_days": 1, "studio_keep_days": 30,
  "transcribe": false, "save_dir": null, "bar_position": null, "system_sound": false, "keys": false,
  "camera": false, "camera_device": null, "camera_width": null, "camera_size": "medium",
  "camera_shape": "circle", "camera_spot": null, "microphone": null, "mic_off": false, "fps": 30,
  "half_size": false}'
. "$(dirname "$0")/capture_env.sh"

shot() { import -window root "$work/$1.png"; cp "$work/$1.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-$1.png" 2>/dev/null || true; }
# Pixels of the screenshot near the picture's own colour (pure orange: no page or desktop colour).
orange() {
  convert "$1" -fuzz 12% -fill black +opaque '#ff8000' -fill white -opaque '#ff8000' -format '%[fx:int(mean*w*h)]' info:
}

# The user's picture: a plain orange field.
mkdir -p "$HOME/Pictures"
convert -size 640x400 xc:'#ff8000' "$HOME/Pictures/Orange field.png"

front_terminal
xdotool key super+shift+5
wait_for "the record key did not show the chooser" 150 chooser_visible
sleep 1
xdotool key space
sleep 0.3
xdotool key Return
wait_for "the Studio take did not start" 300 in_log ": recording started"
sleep 2
xdotool key super+shift+5
wait_for "the take did not stop" 300 in_log ": Stopped {"
wait_for "the editor did not open" 300 in_log "Recording editor: opened"
editor() { xdotool search --onlyvisible --class Pravik 2>/dev/null | while read -r w; do
  xwininfo -id "$w" | grep -q 'Width: 1280' && echo "$w"; done | head -1; }
video=$(find "$data/videos" -maxdepth 1 -name '*.mp4' | head -1)
[ -n "$video" ] || fail "no recording was written"
# The colour of the recording's first frame under the part of the stage the check reads: the recorded
# desktop, black, or the compositor's grey where it had not yet drawn the desktop when the take began.
ffmpeg -v error -y -i "$video" -frames:v 1 "$work/first-frame.png" || fail "no frame could be read from the recording"
desktop=$(convert "$work/first-frame.png" -crop 360x180+157+485 +repage -scale '1x1!' -format '%[pixel:p{0,0}]' info:)
# The preview draws the recording's first frame in the stage rather than leaving it see-through; the
# page's stage may come a render after the recording's data, and with the whole suite beside it the
# editor's first paint can take longer than the 10 s this once allowed.
preview_shows_recording() {
  shot backdrop-editor
  [ "$(convert "$work/backdrop-editor.png" -crop 200x100+200+400 +repage -fuzz 8% -fill white -opaque "$desktop" \
    -fill black +opaque white -format '%[fx:int(mean*w*h)]' info:)" -gt 15000 ]
}
wait_for "the preview does not show the recording ($desktop there)" 300 preview_shows_recording
[ "$(orange "$work/backdrop-editor.png")" -lt 100 ] || fail "the screen is orange before the picture is chosen"
edit_file="$video.edit.json"
picture="$HOME/Pictures/Orange field.png"
backdrop_file() { python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["style"]; print(e.get("background_kind"), e.get("background_file"))' "$edit_file" 2>/dev/null; }
picture_is_backdrop() { [ "$(backdrop_file)" = "image $picture" ]; }

# --- "Picture…" under the backdrop's swatches opens the file dialog; the picture typed there is the
# backdrop.
xdotool mousemove 956 159 click 1
wait_for "Picture… did not open the file dialog" 100 bash -c "xdotool search --onlyvisible --name '^Choose a picture for the backdrop\$' >/dev/null"
sleep 1
shot backdrop-dialog
# A "/" typed opens the dialog's location field; the rest is typed once it is open.
type_path() { xdotool type "/"; sleep 0.7; xdotool type --delay 20 "${1#/}"; }
type_path "$picture"
sleep 0.5
xdotool key Return
wait_for "the picture did not become the backdrop" 100 picture_is_backdrop
# The preview draws the picture around the recording; its swatch shows it too. A loaded machine
# draws the new backdrop later, so the screen is read again until it shows it.
preview_shows_picture() {
  shot backdrop-picture
  convert "$work/backdrop-picture.png" -crop 847x530+45+88 "$work/preview.png"
  [ "$(orange "$work/preview.png")" -gt 40000 ]
}
sleep 1
wait_for "the preview does not draw the picture behind the recording" 150 preview_shows_picture
convert "$work/backdrop-picture.png" -crop 330x40+915+105 "$work/swatches.png"
[ "$(orange "$work/swatches.png")" -gt 600 ] || fail "the picture's swatch does not show it"

# --- A file that is no picture says so and leaves the backdrop as it was.
echo "not a picture" > "$HOME/Pictures/notes.png"
# The pointer has stayed on the button since the first dialog closed over it; a hand moves it there
# again, and the page then sees it come onto the button before the click.
xdotool mousemove 900 300 sleep 0.3 mousemove 956 159 sleep 0.3 click 1
wait_for "Picture… did not open the file dialog again" 100 bash -c "xdotool search --onlyvisible --name '^Choose a picture for the backdrop\$' >/dev/null"
sleep 1
type_path "$HOME/Pictures/notes.png"
sleep 0.5
xdotool key Return
sleep 2
shot backdrop-refused
[ "$(backdrop_file)" = "image $picture" ] || fail "a file that is no picture changed the backdrop: $(backdrop_file)"
# --- The export draws the picture around the recording too.
xdotool mousemove 1145 49 click 1
exported() { find "$HOME" -name '*-styled.mp4' -not -path '*/.cache/*' 2>/dev/null | head -1; }
has_export() { [ -n "$(exported)" ] && ffprobe -v error "$(exported)" >/dev/null 2>&1; }
wait_for "the export was not written" 900 has_export
sleep 1
ffmpeg -v error -y -ss 1 -i "$(exported)" -frames:v 1 "$work/exported.png" || fail "no frame could be read from the export"
cp "$work/exported.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-backdrop-exported.png" 2>/dev/null || true
size=$(identify -format '%w %h' "$work/exported.png")
# The backdrop's share of the frame: the padding around the recording on every side.
[ "$(orange "$work/exported.png")" -gt $(( ${size% *} * ${size#* } / 10 )) ] || fail "the exported frame has no picture backdrop"
echo "PASS: the backdrop is $(backdrop_file)"
