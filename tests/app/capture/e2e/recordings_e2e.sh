#!/usr/bin/env bash
# The Recordings page's options in the real program, in the scene of the capture suites: "Choose…"
# opens the desktop's folder dialog, a folder typed there becomes where recordings are saved (the
# page says so and the setting keeps it), and the transcripts option turned off and on again is
# kept each time while the page goes on answering.
# Usage: recordings_e2e.sh PRAVIK_EXECUTABLE TRAY_HOST
. "$(dirname "$0")/capture_env.sh"

# A library of several recordings: the page lists them all while the options change. Some are
# Studio recordings with a pointer-free copy (their stills are made as the list is read), none has a
# transcript yet.
mkdir -p "$data/videos"
ffmpeg -v error -f lavfi -i testsrc2=size=1280x800:rate=30 -f lavfi -i sine=frequency=440 -t 4 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$work/fixture.mp4"
for i in 1 2 3 4 5 6 7 8; do
  name="$data/videos/Recording-2026-01-0$i-at-10.00.00.mp4"
  cp "$work/fixture.mp4" "$name"
  if [ $((i % 2)) = 0 ]; then mkdir -p "$name.media"; cp "$work/fixture.mp4" "$name.media/clean.mp4"; fi
done
main_window() { xdotool search --onlyvisible --name '^Pravik$' 2>/dev/null | head -1; }
"$pravik" > /dev/null 2>&1 || true
wait_for "a second launch did not show the main window" 100 bash -c "xdotool search --onlyvisible --name '^Pravik\$' >/dev/null"
sleep 2
# The window fills the screen: Recordings is the third entry of the side bar.
xdotool mousemove 60 158 click 1
sleep 1.5
xdotool mousemove 300 92 click 1
sleep 1
import -window root "$work/main.png"
cp "$work/main.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-recordings.png" 2>/dev/null || true
settings_file="$data/brindlewave-video.json"
transcribes() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("transcribe"))' "$settings_file" 2>/dev/null; }

# --- The transcripts option, off and on again: each change is kept at once and the page answers.
for want in False True False True; do
  start=$(date +%s%N)
  xdotool mousemove 257 205 click 1
  wait_for "the transcripts option did not become $want" 50 bash -c "[ \"\$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(\"transcribe\"))' '$settings_file' 2>/dev/null)\" = $want ]"
  echo "transcripts $want after $(( ($(date +%s%N) - start) / 1000000 )) ms" >&2
  sleep 0.3
done

# --- The page still answers with its library: a click on another recording shows it at once.
title() { import -window root "$work/title.png"; convert "$work/title.png" -crop 540x30+683+278 +repage -format '%#' info:; }
before_title=$(title)
xdotool mousemove 470 420 click 1
start=$(date +%s%N)
shown_other() { [ "$(title)" != "$before_title" ]; }
wait_for "the page did not show the recording clicked after the transcripts option changed" 30 shown_other
echo "another recording shown after $(( ($(date +%s%N) - start) / 1000000 )) ms" >&2
xdotool mousemove 470 320 click 1
sleep 0.5

# The middle of the "Choose…" button, found on the screen: right of the folder's path (whose length
# moves it), the first run of one colour other than the page's, 40 pixels or more wide, on a row of
# the button's face under its text.
choose_x() {
  import -window root "$work/row.png"
  convert "$work/row.png" -crop 1280x1+0+246 txt:- | awk -F'[,: ]+' '
    NR > 1 && $1 > 400 && $1 < 1270 {
      if ($0 ~ /#FAFAFB/ || $0 !~ c) { if (n >= 40) { print int(s + n / 2); found = 1; exit } n = 0 }
      if ($0 !~ /#FAFAFB/) { if (n == 0) { s = $1; c = $NF; gsub(/[()]/, ".", c) } n++ }
    }
    END { if (!found) print 858 }'
}

# --- "Choose…" opens the folder dialog at the folder recordings go to now; a folder typed there is
# where Save puts recordings.
mkdir -p "$HOME/Chosen recordings" "$HOME/Videos/Pravik"
dialog_shown() { xdotool search --onlyvisible --name '^Choose where recordings are saved$' >/dev/null; }
# Clicks "Choose…" until its dialog shows: on a loaded machine a click that comes while the page is
# still settling after a dialog closed can be lost, and a click is only repeated while none is open.
open_folder_dialog() {  # $1: what to say when it never opens
  local attempt
  for attempt in 1 2 3; do
    xdotool mousemove "$(choose_x)" 236 click 1
    for _ in $(seq 100); do dialog_shown && return 0; sleep 0.1; done
    echo "no folder dialog 10 s after click $attempt" >&2
  done
  fail "$1"
}
open_folder_dialog "Choose… did not open the folder dialog"
sleep 1
import -window root "$work/dialog.png"
cp "$work/dialog.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-folder-dialog.png" 2>/dev/null || true
# A "/" typed opens the dialog's location field.
xdotool type --delay 20 "$HOME/Chosen recordings/"
sleep 0.3
# Return opens the folder typed; the dialog's Select (Alt+S) then takes the folder it shows.
xdotool key Return
sleep 1
xdotool key alt+s
saves_in() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("save_dir"))' "$settings_file" 2>/dev/null; }
wait_for "the folder chosen is not where Save puts recordings" 50 bash -c "[ \"\$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(\"save_dir\"))' '$settings_file' 2>/dev/null)\" = '$HOME/Chosen recordings' ]"
sleep 1
import -window root "$work/chosen.png"
cp "$work/chosen.png" "${PRAVIK_TEST_SHOTS:-.}/capture-e2e-recordings-chosen.png" 2>/dev/null || true
grep -q "Chosen recordings" <<<"$(saves_in)" || fail "the setting does not keep the folder"

# --- Quitting while the folder dialog is open still ends the program.
wait_for "the folder dialog did not close after Select" 100 bash -c "! xdotool search --onlyvisible --name '^Choose where recordings are saved\$' >/dev/null"
open_folder_dialog "Choose… did not open the folder dialog again"
sleep 0.5
kill "$app_pid"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end while its folder dialog was open"
app_pid=""
echo "PASS: Save puts recordings in $(saves_in)"
