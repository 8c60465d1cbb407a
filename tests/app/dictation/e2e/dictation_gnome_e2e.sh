#!/usr/bin/env bash
# The program as a user meets it on GNOME: a private sound server whose null sink stands in for the
# microphone, a headless mutter without X11 (no virtual keyboard, no data-control, no layer-shell)
# with the desktop portal, PipeWire and WirePlumber on the test's own session bus, and the program
# started hidden in it. A GTK text field of its own process has the keyboard; second launches with
# --toggle-transcription start and stop a dictation over espeak-ng speech played into the sink. The
# first paste makes the desktop ask, once, whether Pravik may use the keyboard: the test answers its
# dialog as a user would, with keys. The words must arrive in the field; a second dictation asks
# nothing; from the start of a dictation to its text the field never loses the keyboard; and a text
# the desktop cannot type is left on Home, not claimed to be on the clipboard.
# Usage: dictation_gnome_e2e.sh PRAVIK_EXECUTABLE TEXT_TARGET_EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/../../../support/e2e.sh"
dialog="Remote desktop"
e2e_desktop_test gnome-e2e "$@"
e2e_fail_more() {
  [ -f "$work/focus.log" ] && { echo "--- the field's keyboard focus:"; tr '\n' ' ' <"$work/focus.log"; echo; }
  [ -n "${PRAVIK_E2E_TRACE:-}" ] && for f in target.log kb.log; do echo "--- $f:"; tail -n 20 "$work/$f" || true; done
}
# PRAVIK_E2E_REPEAT says the words that many times (5: some 10 s of speech); PRAVIK_E2E_BENCH_RUNS
# adds that many dictations after the first, for the bench.
speech=$(for _ in $(seq "${PRAVIK_E2E_REPEAT:-1}"); do printf '%s ' "$words"; done)
if ! inside; then
  e2e_on_desktop "$here/../../../platform/wayland/with_mutter.sh" "$speech" "$pravik" "$target"
fi

# The user's keyboard, kept for the whole test.
start_keyboard mutter

start_program() {  # $1: more settings, as JSON members
  start_on_portal "${1:-}"
  sleep 1
}

asked() { grep -c "The desktop asks the user to allow" "$work/app.log" || true; }
# The text of the latest dictation, as Home keeps it.
last_kept() {
  sqlite3 -cmd ".timeout 5000" "$data/history.db" \
    "SELECT COALESCE(post_processed_text, transcription_text) FROM transcription_history ORDER BY id DESC LIMIT 1"
}
field_before=0

# $1: "answer" when the desktop is expected to ask, "none" when it must not.
dictate() {
  local expect=$1 asked_before
  asked_before=$(asked)
  speak_to_field
  if [ "$expect" = answer ]; then
    answer=$(kb allow "$dialog" 60)
    [ "$answer" = allowed ] || fail "the desktop's dialog was not answered ($answer)"
    [ "$(asked)" -eq $((asked_before + 1)) ] || fail "the program asked the desktop $(($(asked) - asked_before)) times"
  fi
  for _ in $(seq 3000); do heard_enough "$(received)" && break; sleep 0.01; done
  heard_enough "$(received)" || fail "the field received '$(received)', not the words spoken ('$words')"
  # The text is typed key by key: it is whole once the field holds all the text kept on Home, every
  # character in order (none went to a window of the program's own or came out of turn).
  for _ in $(seq 3000); do [ "$(received)" = "$(last_kept)" ] && break; sleep 0.01; done
  # The field writes its file at each change: its time is when the last character arrived.
  arrived_at=$(date -r "$work/got" +%s%N)
  [ "$(received)" = "$(last_kept)" ] || fail "the field received '$(received)', not the text kept on Home ('$(last_kept)')"
  [ "$(cat "$work/focus")" = in ] || fail "the field does not have the keyboard after the paste"
  if [ "$expect" = none ]; then
    [ "$(asked)" -eq "$asked_before" ] || fail "the desktop asked again"
    [ "$(kb dialogs "$dialog")" = "dialogs 0" ] || fail "a dialog of the desktop is open"
  fi
  # This compositor gives every new window the keyboard, the pill too (printed below); the paste
  # waits until the pill has given it back, and what the user types next goes to the field too.
  changes=$(tail -n +$((focus_before + 1)) "$work/focus.log" | tr '\n' ' ')
  kb keys x >/dev/null
  for _ in $(seq 100); do [[ "$(received)" == *x ]] && break; sleep 0.02; done
  [[ "$(received)" == *x ]] || fail "a key typed after the paste did not reach the field ('$(received)')"
  # Printed, never asserted: from the second launch that stops the dictation to the text in the field.
  echo "'$(received)', $(((arrived_at - stopped_at) / 1000000)) ms from the stop; the field's keyboard: ${changes:-kept}"
}

# One word comes out with capitals, a doubled letter and a Shift-level mark, which the keys must
# keep in order too.
start_program '"word_replacements":[{"heard":"cut","write":"CuTT!"}]'
start_field
dictate answer
# The session lives on: the second dictation asks nothing, and the field keeps the keyboard.
dictate none
for _ in $(seq "${PRAVIK_E2E_BENCH_RUNS:-0}"); do dictate none; done
stop_field
stop_program

# A new start of the program: where the portal keeps approvals (its RemoteDesktop version 2 and
# later) the restore token is offered and nothing is asked; an older portal asks once again.
version=$(gdbus call --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop \
  -m org.freedesktop.DBus.Properties.Get org.freedesktop.portal.RemoteDesktop version | sed 's/.*uint32 \([0-9]*\).*/\1/')
start_program
start_field
if [ "$version" -ge 2 ]; then
  [ -f "$data/remote_desktop_token" ] || fail "the desktop's approval was not kept"
  [ "$(stat -c %a "$data/remote_desktop_token")" = 600 ] || fail "the kept approval is readable by others"
  dictate none
else
  [ ! -e "$data/remote_desktop_token" ] || fail "an approval was kept that this portal cannot restore"
  dictate answer
fi
stop_field
stop_program

# A long text in one burst, the keys sent as fast as the desktop answers: capitals and marks of the
# Shift level, doubled letters and runs of one key, digits and brackets all arrive in order.
long="Sphinx of black quartz, judge my vow! The QUICK brown fox jumps over the lazy dog; bookkeeper \
Aaron sells 1000 balloons (and 22 kittens) at 9:45. Mississippi? Yes: all 33 committee members agree - \
ok, OK... Zzz zz ZZ; Hello, World! Pack my box with five dozen liquor jugs. Its 50% off & free #1 \
@home ~ ^_^ [done] {x} <y> | +=* aAa AaA sss"
start_program '"word_replacements":[{"heard":"cut","write":"'"$long"'"}]'
start_field
if [ "$version" -ge 2 ]; then dictate none; else dictate answer; fi
[[ "$(received)" == *"$long"* ]] || fail "the long text did not arrive whole: '$(received)'"
stop_field
stop_program

# A text the desktop's keyboard cannot type (accented letters, which this compositor drops without
# a word): nothing half typed, and the pill does not claim the clipboard holds it, since no other
# window could read it there; the words wait on Home, in the history.
start_program '"word_replacements":[{"heard":"town","write":"tówn"},{"heard":"every","write":"évery"},{"heard":"best","write":"bést"}]'
start_field
before=$(grep -c "The pill says:" "$work/app.log" || true)
speak_to_field
for _ in $(seq 600); do [ "$(grep -c "The pill says:" "$work/app.log" || true)" -gt "$before" ] && break; sleep 0.05; done
said=$(grep "The pill says:" "$work/app.log" | tail -n +$((before + 1)) | head -1 | sed 's/.*The pill says: //')
[ "$said" = pasteFailed ] || fail "the pill said '$said' for a text the desktop cannot type"
[ -z "$(received)" ] || fail "part of a text the desktop cannot type reached the field: '$(received)'"
kept=$(last_kept)
[[ "$kept" == *é* || "$kept" == *ó* ]] || fail "Home does not hold the words: '$kept'"
[ "$(cat "$work/focus")" = in ] || fail "the field lost the keyboard"
echo "refused text: the pill says $said; Home holds '$kept'"
stop_field
stop_program
echo "PASS"
