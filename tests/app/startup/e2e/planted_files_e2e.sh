#!/usr/bin/env bash
# The program started as a user starts it, on a virtual display with a session bus of its own, with
# every file it reads from its data and config folders, and the pictures of the desktop's backgrounds
# folder that the recording editor offers as backdrops and a clip's picture, planted as something else: a FIFO no one
# writes, a link to /dev/zero, a 2 GB file (sparse, so it takes no disk), a folder, a dangling link
# and a picture whose header says 65000 x 65000 pixels. For each kind the program gets ready, answers
# a second launch (its main thread is not held), opens the editor and lists the backdrops within 2 s,
# answers the paste of a picture clip whose file in the clips folder is planted within 2 s, from
# its slot's keys and from the paste panel,
# and ends on SIGTERM with 0 and no thread left behind; the headless model listing answers with such
# a file in the models folder and never offers it. Each step has a generous bound for a loaded
# machine; the times are printed.
# Usage: planted_files_e2e.sh PRAVIK_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/e2e.sh"
pravik=$(realpath "$1")
app_pid=""
e2e_work planted "${2:-}" "${3:-}"
if inside; then
  trap 'if [ -n "$app_pid" ]; then kill -9 "$app_pid" 2>/dev/null || true; fi' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
fail_log_lines=40
e2e_home
if ! inside; then
  e2e_make_home
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" inside "$work"
  exit $?
fi
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; if [ -n "$app_pid" ]; then kill -9 "$app_pid" 2>/dev/null || true; fi' EXIT

config="$HOME/.config"
backgrounds="$HOME/.local/share/backgrounds"
# A recording for the editor to open, and a small picture whose header is then made to lie.
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=30:duration=1 -c:v libx264 \
  -preset ultrafast -pix_fmt yuv420p "$work/Demo.mp4" || fail "no recording could be made for the editor"
ffmpeg -nostdin -loglevel error -y -f lavfi -i color=gray:size=16x16 -frames:v 1 "$work/small.jpg" ||
  fail "no picture could be made"
python3 - "$work/small.jpg" "$work/lying.jpg" <<'PY' || fail "the lying picture could not be made"
import sys
b = bytearray(open(sys.argv[1], "rb").read())
at = b.find(b"\xff\xc0")
b[at + 5:at + 9] = (65000).to_bytes(2, "big") * 2
open(sys.argv[2], "wb").write(b)
PY
# Every file the program reads from its folders at start (and the models folder's scan); the
# settings file is planted too, and is set aside and replaced as a damaged one is.
planted_files=(
  "$data/setup-state"
  "$data/brindlewave-dock.json"
  "$data/settings_store.json"
  "$data/settings_store.json.last-good"
  "$data/service-settings.json"
  "$data/machine-id"
  "$data/brindlewave-feedback.json"
  "$data/usage-waiting.json"
  "$data/usage-id"
  "$data/main-window.json"
  "$data/models/planted.gguf"
  "$config/autostart/com.pravik.desktop.desktop"
  "$backgrounds/planted.jpg"
  "$backgrounds/theme/planted.png"
)

plant() {  # $1: the kind, $2: the path
  mkdir -p "$(dirname "$2")"
  rm -rf "$2"
  case $1 in
    fifo) mkfifo "$2" ;;
    zero) ln -s /dev/zero "$2" ;;
    big) truncate -s 2G "$2" ;;
    folder) mkdir "$2" ;;
    dangling) ln -s "$work/nowhere/$(basename "$2")" "$2" ;;
    lying) cp "$work/lying.jpg" "$2" ;;
  esac
}
clear_data() {
  rm -rf "$data" "$config/autostart" "$backgrounds"
  mkdir -p "$data/videos"
  cp "$work/Demo.mp4" "$data/videos/Demo.mp4"
  # One true picture beside the planted ones: the folder is read, and only it is offered.
  mkdir -p "$backgrounds"
  cp "$work/small.jpg" "$backgrounds/fine.jpg"
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

for kind in fifo zero big folder dangling lying; do
  clear_data
  for f in "${planted_files[@]}"; do plant "$kind" "$f"; done
  : > "$work/app.log"
  began=$(date +%s%N)
  "$pravik" --start-hidden >> "$work/app.log" 2>&1 &
  app_pid=$!
  # A minute is far beyond a normal start on a loaded machine; a held read never ends at all.
  wait_for_log "speech engine's manager are ready" 600 || fail "the start with every file a $kind did not get ready"
  ready_ms=$(ms_since "$began")
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended with every file a $kind"
  # A second launch is answered on the main thread: it must not be held by a read.
  began=$(date +%s%N)
  timeout 30 "$pravik" --toggle-transcription || fail "the second launch was not answered ($kind)"
  wait_for_log "The pill says" 300 || fail "the program did not act on the second launch ($kind)"
  answer_ms=$(ms_since "$began")
  # The editor lists the desktop's pictures as it opens: of them only the true one is offered.
  timeout 30 "$pravik" --edit-recording "$data/videos/Demo.mp4" || fail "the editor was not asked for ($kind)"
  wait_for_log "The editor's backdrops:" 600 || fail "the editor's backdrops were never listed ($kind)"
  listing=$(grep -F "The editor's backdrops:" "$work/app.log" | tail -n 1)
  case $listing in *": 1 of the desktop's pictures"*) ;; *) fail "a planted $kind was offered as a backdrop: $listing" ;; esac
  listed_ms=$(echo "$listing" | sed -n 's/.* listed in \([0-9]*\) ms.*/\1/p')
  [ -n "$listed_ms" ] && [ "$listed_ms" -le 2000 ] || fail "the backdrops took ${listed_ms:-?} ms to list ($kind)"
  timeout 30 "$pravik" --close-editor || fail "the editor was not closed ($kind)"
  # A picture clip whose file in the clips folder is planted, pasted from its slot with the keys:
  # the paste answers (a message, or for the lying picture its bytes pasted as they are) within 2 s
  # and the main thread goes on answering.
  sqlite3 -cmd ".timeout 5000" "$data/history.db" \
    "INSERT INTO clips (kind, copied_at, image_path, content_key)
     VALUES ('image', $(($(date +%s) + 100000)), '$data/clips/planted.png', 'planted-$kind')" ||
    fail "no clip could be planted ($kind)"
  plant "$kind" "$data/clips/planted.png"
  wait_for_log "Shortcuts initialized successfully" 600 || fail "the shortcuts were never set up ($kind)"
  began=$(date +%s%N)
  xdotool keydown ctrl+super+1 keyup 1 keyup super keyup ctrl
  for _ in $(seq 600); do
    grep -qE "Clip 1 could not be pasted|Pasting clip [0-9]+ \(image" "$work/app.log" && break
    sleep 0.1
  done
  clip_ms=$(ms_since "$began")
  answer=$(grep -E "Clip 1 could not be pasted|Pasting clip [0-9]+ \(image" "$work/app.log" | tail -n 1 || true)
  [ -n "$answer" ] || fail "pasting the planted $kind clip was never answered"
  [ "$clip_ms" -le 2000 ] || fail "pasting the planted $kind clip took $clip_ms ms: $answer"
  if [ "$kind" != lying ]; then
    case $answer in *"could not be pasted"*) ;; *) fail "the planted $kind clip was pasted: $answer" ;; esac
  fi
  # The same clip picked in the paste panel: its paste answers within 2 s, and a second launch made
  # meanwhile is answered (the picture is read off the main thread, the wait for the window behind
  # the panel holds no call up). Keys can reach a page that has not drawn its list yet: Enter is
  # pressed again until the paste begins.
  xdotool key super+shift+v
  for _ in $(seq 600); do
    xdotool search --onlyvisible --name '^Clipboard$' >/dev/null 2>&1 && break
    sleep 0.1
  done
  answers_before=$(grep -cE "Clip [0-9]+ (could not be pasted from the panel|was pasted)" "$work/app.log" || true)
  begun_before=$(grep -cE "Pasting clip [0-9]+ \(image" "$work/app.log" || true)
  for _ in $(seq 30); do
    began=$(date +%s%N)
    xdotool key Return
    for _ in $(seq 20); do
      [ "$(grep -cE "Pasting clip [0-9]+ \(image" "$work/app.log" || true)" -gt "$begun_before" ] && break 2
      sleep 0.1
    done
  done
  [ "$(grep -cE "Pasting clip [0-9]+ \(image" "$work/app.log" || true)" -gt "$begun_before" ] ||
    fail "the paste panel never pasted the planted $kind clip"
  timeout 30 "$pravik" --toggle-transcription || fail "the second launch after the clip was not answered ($kind)"
  for _ in $(seq 600); do
    [ "$(grep -cE "Clip [0-9]+ (could not be pasted from the panel|was pasted)" "$work/app.log" || true)" -gt \
      "$answers_before" ] && break
    sleep 0.1
  done
  panel_ms=$(ms_since "$began")
  panel_answer=$(grep -E "Clip [0-9]+ (could not be pasted from the panel|was pasted)" "$work/app.log" | tail -n 1 || true)
  [ "$(grep -cE "Clip [0-9]+ (could not be pasted from the panel|was pasted)" "$work/app.log" || true)" -gt \
    "$answers_before" ] || fail "the panel's paste of the planted $kind clip was never answered"
  # The lying picture is pasted: with no window to give the keyboard back to here, its paste also
  # waits out the 1.2 s the panel gives the window behind it.
  panel_limit=2000
  [ "$kind" != lying ] || panel_limit=3200
  [ "$panel_ms" -le "$panel_limit" ] || fail "the panel's paste of the planted $kind clip took $panel_ms ms: $panel_answer"
  if [ "$kind" != lying ]; then
    case $panel_answer in *"could not be pasted"*) ;; *) fail "the planted $kind clip was pasted from the panel: $panel_answer" ;; esac
  fi
  # Quit: every thread it made ends, so it ends at once with 0, and none is named as left running.
  began=$(date +%s%N)
  kill -TERM "$app_pid"
  status=0
  timeout 30 tail --pid="$app_pid" -f /dev/null || fail "SIGTERM did not end the program ($kind)"
  wait "$app_pid" || status=$?
  app_pid=""
  quit_ms=$(ms_since "$began")
  [ "$status" = 0 ] || fail "the program ended with $status after SIGTERM ($kind)"
  if grep -F "had not ended" "$work/app.log"; then fail "a thread was still running at the quit ($kind)"; fi
  if grep -qiE 'segmentation|aborted|terminate called' "$work/app.log"; then fail "the program crashed ($kind)"; fi
  # The settings file was set aside and a fresh one written: the user's choices are not lost silently.
  if [ "$kind" != dangling ]; then
    grep -qF "settings_store.json" "$work/app.log" || fail "the $kind settings file was not reported"
  fi
  echo "planted $kind: ready after ${ready_ms} ms, a second launch answered in ${answer_ms} ms," \
    "backdrops listed in ${listed_ms} ms, a planted clip answered in ${clip_ms} ms (from the panel in" \
    "${panel_ms} ms), quit in ${quit_ms} ms"

  # The headless listing reads the models folder (and the settings) without a window.
  clear_data
  plant "$kind" "$data/models/planted.gguf"
  plant "$kind" "$data/settings_store.json"
  began=$(date +%s%N)
  status=0
  # The list on standard output; what was passed over is said on standard error.
  timeout 60 "$pravik" --list-models > "$work/list.log" 2> "$work/list.err" || status=$?
  [ "$status" = 0 ] || { cat "$work/list.err" >&2; fail "--list-models ended with $status with a $kind model file"; }
  if grep -q planted "$work/list.log"; then fail "a $kind named like a model was listed as one"; fi
  echo "planted $kind: --list-models answered in $(ms_since "$began") ms"
done

# A file of zeros named like a model is no model to offer.
clear_data
mkdir -p "$data/models"
truncate -s 20G "$data/models/zeros.gguf"
timeout 60 "$pravik" --list-models > "$work/list.log" 2> "$work/list.err" || fail "--list-models failed beside a file of zeros"
if grep -q zeros "$work/list.log"; then fail "a file of zeros was listed as a model"; fi
echo "planted files e2e: all passed"
