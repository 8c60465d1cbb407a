#!/usr/bin/env bash
# Whether a paste is known to have arrived, in the real program: openbox on a virtual display, the
# accessibility bus of the test's own session bus (started as a desktop starts it, by the first
# program that asks), a private sound server whose null sink is the microphone, and a dictation with
# the key held into each target of the table below, each its own process. A GTK field tells the
# accessibility bus what it inserted: the user's previous clipboard comes back and the pill says
# nothing more. xterm tells nothing: the text stays on the clipboard (the previous copy is still in
# the clipboard history) and the pill says so. What arrived is read back from the target itself.
# Usage: paste_arrival_e2e.sh PRAVIK GTK_TARGET
#   PASTE_E2E_SHOT=FOLDER keeps a picture of the screen with the pill's line for each target.
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/targets.sh"
. "$(dirname "$0")/../../../support/e2e.sh"
pravik=$1
gtk_target=$2
here=$(cd "$(dirname "$0")" && pwd)
app_pid=""
target_pid=""
wm_pid=""
e2e_work paste-arrival "${3:-}" "${4:-}"
e2e_end_at_exit target_pid app_pid wm_pid
e2e_home
sentence="my father took the green boat to the river"
previous="the copy made before"
if ! inside; then
  e2e_make_home
  echo '{"settings":{"selected_model":"pravik-demo-en"}}' >"$data/settings_store.json"
  start_sound_server "$work"
  espeak-ng -w "$work/speech.wav" "$sentence"
  status=0
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$(dirname "$0")/../../../shell/with_xvfb.sh" "$0" "$pravik" "$gtk_target" inside "$work" || status=$?
  exit "$status"
fi

# The targets: name | command | what the program must make of the paste. {out} is the file the
# target writes what arrived to, {title} its window's title.
targets=(
  "gtk | $gtk_target {out} {title} | arrived"
  "xterm | xterm -T {title} -e sh $here/read_terminal.sh {out} | unknown"
)

openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
"$pravik" --start-hidden >"$work/app.log" 2>&1 &
app_pid=$!
wait_for_start 300 || fail "the program did not get ready with its shortcuts"
# The session's accessibility bus is up (the program's own toolkit asked for it): the proof can come.
gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress >/dev/null ||
  fail "the session has no accessibility bus"
sleep 1

clipboard() { xclip -o -selection clipboard 2>/dev/null || true; }
failures=()
for row in "${targets[@]}"; do
  IFS='|' read -r name cmd expect <<<"$row"
  name=$(echo "$name" | xargs) expect=$(echo "$expect" | xargs)
  start_target "$name" "$cmd"
  e2e_copy "$previous" || fail "$name: the clipboard history did not file the copy made before the dictation"
  told_before=$(log_count "The pill says: pastedOnClipboardToo")
  # A paste ends with its transaction's settling (or a failure said at once).
  done_before=$(log_count "\[reliable-paste\] settling: \|Failed to paste transcription")
  restored_before=$(log_count "restored previous clipboard")
  opened=$(log_count "Microphone stream initialized")
  xdotool keydown ctrl+alt+space
  speak_into "$opened" || true
  xdotool keyup space keyup alt keyup ctrl
  wait_for_more "\[reliable-paste\] settling: \|Failed to paste transcription" "$done_before" 600 ||
    fail "$name: the dictation did not end"
  [ "$(log_count "Failed to paste transcription")" -eq 0 ] || failures+=("$name: the program said the paste failed")
  for _ in $(seq 100); do [ -n "$(arrived)" ] && break; sleep 0.1; done
  got=$(arrived)
  [ "$(wrong_words "$got" "$sentence")" -le 2 ] || failures+=("$name: '$got' arrived, not '$sentence'")
  if [ -n "${PASTE_E2E_SHOT:-}" ]; then
    sleep 0.5
    import -window root "$PASTE_E2E_SHOT/arrival-$name.png" 2>/dev/null || true
  fi
  # The transaction settles within seconds; by then the clipboard holds what it will keep.
  if [ "$expect" = arrived ]; then
    wait_for_more "restored previous clipboard" "$restored_before" 200 ||
      failures+=("$name: the previous clipboard was not put back")
    for _ in $(seq 50); do [ "$(clipboard)" = "$previous" ] && break; sleep 0.1; done
    [ "$(clipboard)" = "$previous" ] || failures+=("$name: the clipboard holds '$(clipboard)', not the copy made before")
    [ "$(log_count "The pill says: pastedOnClipboardToo")" -eq "$told_before" ] ||
      failures+=("$name: the pill said the text is on the clipboard too, though its arrival was seen")
  else
    wait_for_more "The pill says: pastedOnClipboardToo" "$told_before" 200 ||
      failures+=("$name: the pill did not say the text is on the clipboard too")
    wait_for_log "not known to have arrived; left it on the clipboard" 200 || true
    kept=$(clipboard)
    [ "$(wrong_words "$kept" "$sentence")" -le 2 ] || failures+=("$name: the clipboard holds '$kept', not the text")
    [ "$(log_count "restored previous clipboard")" -eq "$restored_before" ] ||
      failures+=("$name: the previous clipboard was put back over a text not known to have arrived")
    # The copy made before is still in the clipboard history, for the user to take back.
    [ "$(e2e_copied_at "$previous")" -gt 0 ] || failures+=("$name: the copy made before left the clipboard history")
  fi
  echo "$name: '$got' arrived; the clipboard holds '$(clipboard)'"
  stop_target
done
end_if_failed "paste\|pill\|clipboard"
echo "PASS: the previous clipboard came back where the arrival was seen, and the text stayed where it was not"
