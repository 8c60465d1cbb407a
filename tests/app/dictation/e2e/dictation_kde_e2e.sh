#!/usr/bin/env bash
# The program as a user meets it on KDE Plasma: a private sound server whose null sink stands in for
# the microphone, a headless KWin (layer-shell and data-control, no virtual keyboard) with the
# desktop portal, PipeWire and WirePlumber on the test's own session bus, and the program started
# hidden in it. A GTK text field of its own process has the keyboard; second launches with
# --toggle-transcription start and stop a dictation over espeak-ng speech played into the sink.
# The program must choose the portal's remote desktop for its keys, the words must arrive in the
# field through the clipboard and the paste chord, the field must keep the keyboard from the start
# of the dictation to its text (the pill is a layer-shell panel here), a key the user types next
# must reach it too, and the history must keep both dictations (the second through the same
# session).
# Usage: dictation_kde_e2e.sh PRAVIK_EXECUTABLE TEXT_TARGET_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
[ -n "${PRAVIK_E2E_TRACE:-}" ] && set -x
pravik=$1
target=$2
here=$(cd "$(dirname "$0")" && pwd)
support=$(cd "$here/../../../support" && pwd)
app_pid=""
target_pid=""
kb_pid=""
if [ "${3:-}" = inside ]; then
  work=$4
  trap 'exec 7>&- 2>/dev/null || true; for p in "$target_pid" "$app_pid" "$kb_pid"; do [ -n "$p" ] && { kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; }; done; true' EXIT
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/pravik-kde-e2e-XXXXXX")
  chmod 755 "$work"
  trap 'stop_sound_server; [ -n "${PRAVIK_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
fi
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app.log" ] && { echo "--- the program's log:" >&2; tail -n 60 "$work/app.log" >&2; }
  [ -f "$work/focus.log" ] && { echo "--- the field's keyboard focus:" >&2; tr '\n' ' ' <"$work/focus.log" >&2; echo >&2; }
  [ -n "${KWIN_RUNTIME_DIR:-}" ] && { echo "--- the portal backend's log:" >&2; tail -n 20 "$KWIN_RUNTIME_DIR/portal-kde.log" >&2 || true; }
  exit 1
}

export HOME="$work/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME
data="$HOME/.local/share/com.pravik.desktop"
words="best country every cut take town"
if [ "${3:-}" != inside ]; then
  mkdir -p "$HOME" "$work/run" "$data"
  chmod 700 "$work/run"
  export XDG_RUNTIME_DIR="$work/run"
  unset PULSE_SERVER
  start_sound_server "$work"
  espeak-ng -w "$work/speech.wav" "$words"
  trap 'stop_sound_server; [ -n "${PRAVIK_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
  export PULSE_SERVER="unix:$work/run/pulse/native"
  dbus-run-session -- "$here/../../../platform/wayland/with_kwin.sh" "$0" "$pravik" "$target" inside "$work"
  exit $?
fi

# The program keeps its single-instance socket in a private folder of its own.
export XDG_RUNTIME_DIR="$work/run"

# The user's keyboard, kept for the whole test; its answers come as lines of kb.out.
mkfifo "$work/kb.in"
/usr/bin/python3 "$support/desktop_keyboard.py" portal "$work/kb.out" <"$work/kb.in" >"$work/kb.log" 2>&1 &
kb_pid=$!
exec 7>"$work/kb.in"
for _ in $(seq 300); do grep -q ready "$work/kb.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/kb.out" 2>/dev/null || fail "the user's keyboard did not start: $(cat "$work/kb.log")"

echo '{"settings":{"selected_model":"pravik-demo-en"}}' >"$data/settings_store.json"
"$pravik" --start-hidden >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 300); do grep -q "speech engine's manager are ready" "$work/app.log" 2>/dev/null && break; sleep 0.1; done
grep -q "speech engine's manager are ready" "$work/app.log" || fail "the program did not get ready"
for _ in $(seq 300); do grep -q "Pastes go " "$work/app.log" && break; sleep 0.1; done
grep -q "Pastes go through the desktop portal's remote desktop" "$work/app.log" ||
  fail "the program did not choose the desktop portal for its keys"
# KWin offers data-control: the text goes by the clipboard and the chord, not typed key by key.
grep "Pastes go " "$work/app.log" | grep -q "typed" && fail "the program types the text although the clipboard reaches other windows here"
grep -q "does not offer data-control" "$work/app.log" && fail "the program found no data-control on KWin"

rm -f "$work/got" "$work/focus" "$work/focus.log"
"$target" "$work/got" "$work/focus" >"$work/target.log" 2>&1 &
target_pid=$!
for _ in $(seq 200); do [ "$(cat "$work/focus" 2>/dev/null)" = in ] && break; sleep 0.05; done
[ "$(cat "$work/focus" 2>/dev/null)" = in ] || fail "the text field did not get the keyboard"

heard_enough() {  # at most one word of the six wrong or missing
  local text=$1 n=0
  for w in $words; do [[ " $text " == *" $w "* ]] && n=$((n + 1)); done
  [ "$n" -ge 5 ]
}
field() { if [ -f "$work/got" ]; then cat "$work/got"; fi; }
received() { local all; all=$(field); printf '%s' "${all:$field_before}"; }
focus_changes() { wc -l <"$work/focus.log"; }
dictations() { sqlite3 -cmd ".timeout 5000" "$data/history.db" "SELECT COUNT(*) FROM transcription_history" 2>/dev/null || echo 0; }

restores() { grep -c "restored previous clipboard" "$work/app.log" || true; }
dictate() {
  local opened focus_before restored
  opened=$(grep -c "Microphone stream initialized" "$work/app.log" || true)
  restored=$(restores)
  focus_before=$(focus_changes)
  field_before=$(field | wc -c)
  "$pravik" --toggle-transcription
  for _ in $(seq 100); do
    [ "$(grep -c "Microphone stream initialized" "$work/app.log" || true)" -gt "$opened" ] && break
    sleep 0.05
  done
  sleep 1
  paplay "$work/speech.wav"
  sleep 0.7
  stopped_at=$(date +%s%N)
  "$pravik" --toggle-transcription
  for _ in $(seq 3000); do heard_enough "$(received)" && break; sleep 0.01; done
  heard_enough "$(received)" || fail "the field received '$(received)', not the words spoken ('$words')"
  arrived_at=$(date -r "$work/got" +%s%N)
  [ "$(cat "$work/focus")" = in ] || fail "the field does not have the keyboard after the paste"
  [ "$(focus_changes)" -eq "$focus_before" ] ||
    fail "the field lost the keyboard during the dictation: $(tail -n +$((focus_before + 1)) "$work/focus.log" | tr '\n' ' ')"
  # Printed, never asserted: from the second launch that stops the dictation to the text in the field.
  echo "'$(received)', $(((arrived_at - stopped_at) / 1000000)) ms from the stop"
  # What the user types next goes to the field too, once the paste has let go of its keys (it puts
  # the earlier clipboard back after that).
  for _ in $(seq 200); do [ "$(restores)" -gt "$restored" ] && break; sleep 0.05; done
  echo "keys x" >&7
  for _ in $(seq 200); do [[ "$(received)" == *x ]] && break; sleep 0.02; done
  [[ "$(received)" == *x ]] || fail "a key typed after the paste did not reach the field ('$(received)')"
}

field_before=0
dictate
dictate
[ "$(grep -c "Pastes go " "$work/app.log")" -eq 1 ] || fail "the program chose its keys more than once"
[ "$(dictations)" -eq 2 ] || fail "the history holds $(dictations) dictations, not 2"
echo "PASS"
