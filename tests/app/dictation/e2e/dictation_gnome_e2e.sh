#!/usr/bin/env bash
# The program as a user meets it on GNOME: a private sound server whose null sink stands in for the
# microphone, a headless mutter with Xwayland beside it (no virtual keyboard, no data-control, no
# layer-shell) and the desktop portal, PipeWire and WirePlumber on the test's own session bus, and
# the program started hidden in it, with no toolkit backend named. A GTK text field of its own
# process (a Wayland window) has the keyboard; second launches with --toggle-transcription start
# and stop a dictation over espeak-ng speech played into the sink. The first paste makes the
# desktop ask, once, whether Pravik may use the keyboard: the test answers its dialog as a user
# would, with keys. The words must arrive in the field; a second dictation asks nothing; the field
# keeps the keyboard through every dictation (the pill shown, the paste, the pill gone), the
# desktop's dialog alone taking it for a moment; a picture of the screen shows the pill at the
# bottom in the middle. With the program on Xwayland the text is pasted with Ctrl+V from its X11
# clipboard, and the user's previous clipboard comes back once the text is seen in the field; letters
# no key of the layout types (accented ones) arrive too. With MUTTER_NO_X11=1 mutter runs no
# Xwayland: the pill is a Wayland window that GNOME gives the keyboard, the text is typed key by key
# and must land all the same once it has given the keyboard back, and a text the desktop cannot type
# is left on Home, not claimed to be on the clipboard.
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

# The program starts as a GNOME session starts it, with no toolkit backend named (the field keeps
# GDK_BACKEND=wayland): it runs its windows through Xwayland where mutter runs one. Without one it
# is given a DISPLAY where no X server listens, as one left from elsewhere, which it must pass by.
program=$pravik
pravik=$work/pravik
stale_display=""
if [ -z "${DISPLAY:-}" ]; then
  n=4000
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  stale_display=":$n"
fi
if [ -n "$stale_display" ]; then
  printf '#!/bin/sh\nexec env -u GDK_BACKEND DISPLAY=%s "%s" "$@"\n' "$stale_display" "$program" >"$pravik"
else
  printf '#!/bin/sh\nexec env -u GDK_BACKEND "%s" "$@"\n' "$program" >"$pravik"
fi
chmod 755 "$pravik"

# The user's keyboard, kept for the whole test.
start_keyboard mutter

start_program() {  # $1: more settings, as JSON members
  start_on_portal "${1:-}"
  sleep 1
}

asked() { grep -c "The desktop asks the user to allow" "$work/app.log" || true; }
chords() { log_count "paste chord sent"; }
restores() { log_count "restored previous clipboard"; }
# What the field's Ctrl+V pastes now, as the field's new end.
pasted_by_field() {
  local all before
  all=$(field)
  before=${#all}  # in the shell's own characters, as the cut below counts
  kb keys Control_L+v >/dev/null
  for _ in $(seq 100); do
    all=$(field)
    [ "${#all}" -gt "$before" ] && break
    sleep 0.02
  done
  printf '%s' "${all:$before}"
}
# The text of the latest dictation, as Home keeps it.
last_kept() {
  sqlite3 -cmd ".timeout 5000" "$data/history.db" \
    "SELECT COALESCE(post_processed_text, transcription_text) FROM transcription_history ORDER BY id DESC LIMIT 1"
}
field_before=0

# $1: "answer" when the desktop is expected to ask, "none" when it must not.
dictate() {
  local expect=$1 asked_before chords_before restores_before previous=""
  asked_before=$(asked)
  chords_before=$(chords)
  restores_before=$(restores)
  # The user's own clipboard, copied in an X11 program before the dictation.
  if [ -n "${DISPLAY:-}" ]; then
    previous="kept-$(date +%s%N)"
    e2e_copy "$previous" || fail "the program's clipboard history did not hear the user's copy"
  fi
  speak_to_field
  if [ "$expect" = answer ]; then
    answer=$(kb allow "$dialog" 60)
    [ "$answer" = allowed ] || fail "the desktop's dialog was not answered ($answer)"
    [ "$(asked)" -eq $((asked_before + 1)) ] || fail "the program asked the desktop $(($(asked) - asked_before)) times"
  fi
  for _ in $(seq 3000); do heard_enough "$(received)" && break; sleep 0.01; done
  heard_enough "$(received)" || fail "the field received '$(received)', not the words spoken ('$words')"
  # The text is whole once the field holds all the text kept on Home, every character in order (none
  # went to a window of the program's own or came out of turn).
  for _ in $(seq 3000); do [ "$(received)" = "$(last_kept)" ] && break; sleep 0.01; done
  # The field writes its file at each change: its time is when the last character arrived.
  arrived_at=$(date -r "$work/got" +%s%N)
  [ "$(received)" = "$(last_kept)" ] || fail "the field received '$(received)', not the text kept on Home ('$(last_kept)')"
  [ "$(cat "$work/focus")" = in ] || fail "the field does not have the keyboard after the paste"
  if [ "$expect" = none ]; then
    [ "$(asked)" -eq "$asked_before" ] || fail "the desktop asked again"
    [ "$(kb dialogs "$dialog")" = "dialogs 0" ] || fail "a dialog of the desktop is open"
  fi
  check_keyboard_kept "$expect"
  if [ -n "${DISPLAY:-}" ]; then
    # The field may show the text before the program has let go of the chord's keys.
    wait_for_more "paste chord sent" "$chords_before" 200 || fail "the text was not pasted with a chord"
    [ "$(chords)" -eq $((chords_before + 1)) ] || fail "the text was pasted with $(($(chords) - chords_before)) chords"
    # The field's insertion is the proof that puts the user's clipboard back; the field's own paste
    # shows it is back where the user pastes.
    wait_for_more "restored previous clipboard" "$restores_before" 200 ||
      fail "the user's clipboard was not put back after the text was seen in the field"
    local got
    got=$(pasted_by_field)
    [ "$got" = "$previous" ] || fail "the field's paste after the dictation gave '$got', not the user's '$previous'"
  else
    [ "$(chords)" -eq "$chords_before" ] || fail "a chord was sent where the clipboard cannot reach the field"
  fi
  kb keys x >/dev/null
  for _ in $(seq 100); do [[ "$(received)" == *x ]] && break; sleep 0.02; done
  [[ "$(received)" == *x ]] || fail "a key typed after the paste did not reach the field ('$(received)')"
  # Printed, never asserted: from the second launch that stops the dictation to the text in the field.
  echo "'$(received)', $(((arrived_at - stopped_at) / 1000000)) ms from the stop; the field's keyboard: ${changes:-kept}"
}

# The field's keyboard since focus_before: kept, but for the desktop's own dialog ($1 "answer"),
# which takes it once and gives it back. Without Xwayland GNOME gives the pill the keyboard too; the
# paste waits until it is back, so there the changes are only printed.
check_keyboard_kept() {
  changes=$(tail -n +$((focus_before + 1)) "$work/focus.log" | tr '\n' ' ')
  [ -z "${DISPLAY:-}" ] && return 0
  local allowed=""
  [ "$1" = answer ] && allowed="out in "
  [ "$changes" = "$allowed" ] || fail "the field's keyboard changed during the dictation: '$changes'"
}

# How much of a part of the picture of the screen $1 (WxH+X+Y) is dark, as the pill is; the
# desktop's background there is lighter.
dark_part() {
  convert "$1" -crop "$2" +repage -fx "max(r,max(g,b))<0.2" -format "%[fx:mean]" info:
}
# The listening pill, a dark bar at the bottom of the screen in the middle.
pill_drawn() { awk -v d="$(dark_part "$1" 100x14+600+745)" 'BEGIN { exit !(d > 0.9) }'; }
# Nothing of the pill, whatever it shows, in the bottom middle of the screen.
pill_gone() { awk -v d="$(dark_part "$1" 480x100+400+700)" 'BEGIN { exit !(d < 0.01) }'; }

screen_shot() {
  /usr/bin/python3 "$here/../../../support/mutter_screenshot.py" "$1" "$MUTTER_RUNTIME_DIR" ||
    fail "no picture of the screen"
}

# Pictures of the screen while the pill listens, taken until it is drawn in one (kept as pill.png),
# then again once the dictation has ended until it is gone; the field keeps the keyboard throughout.
shoot_pill() {
  local opened
  opened=$(log_count "Microphone stream initialized")
  focus_before=$(focus_changes)
  "$pravik" --toggle-transcription
  wait_for_more "Microphone stream initialized" "$opened" || fail "the microphone did not open"
  for _ in $(seq 20); do
    screen_shot "$work/pill.png"
    pill_drawn "$work/pill.png" && break
  done
  pill_drawn "$work/pill.png" || fail "the pill is not at the bottom of the screen in the middle (see pill.png)"
  "$pravik" --toggle-transcription
  for _ in $(seq 60); do
    screen_shot "$work/after.png"
    pill_gone "$work/after.png" && break
  done
  pill_gone "$work/after.png" || fail "the pill did not go once the dictation ended (see after.png)"
  check_keyboard_kept none
  echo "the pill showed at the bottom in the middle and went; the field's keyboard: ${changes:-kept}"
}


# One word comes out with capitals, a doubled letter and a Shift-level mark, which the keys must
# keep in order too.
start_program '"word_replacements":[{"heard":"cut","write":"CuTT!"}]'
if [ -n "$stale_display" ]; then
  grep -q "The X display '$stale_display' could not be opened; the windows run on Wayland" "$work/app.log" ||
    fail "the program did not say that it passed the X display by"
else
  grep -q "The windows run on X11 through Xwayland" "$work/app.log" || fail "the program's windows are not on X11"
fi
start_field
dictate answer
# The session lives on: the second dictation asks nothing, and the field keeps the keyboard.
dictate none
if [ -n "${DISPLAY:-}" ]; then shoot_pill; fi
for _ in $(seq "${PRAVIK_E2E_BENCH_RUNS:-0}"); do dictate none; done
# Through Xwayland the program hears every copy: one made in the field, which has the keyboard, is
# in the clipboard history.
if [ -n "${DISPLAY:-}" ]; then
  kb keys Control_L+a Control_L+c >/dev/null
  copied=$(field)
  text_clips() {
    sqlite3 -cmd ".timeout 5000" "$data/history.db" "SELECT COUNT(*) FROM clips WHERE text = '${copied//\'/\'\'}'" \
      2>/dev/null || echo 0
  }
  for _ in $(seq 100); do [ "$(text_clips)" -ge 1 ] && break; sleep 0.1; done
  [ "$(text_clips)" -ge 1 ] || fail "a copy made in the field is not in the clipboard history"
  echo "a copy in the field reached the clipboard history"
fi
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

# A text with letters no key of the desktop's layout types (accented ones, which this compositor
# drops without a word). Pasted from Xwayland's clipboard, it arrives whole. Typed, nothing is half
# typed, and the pill does not claim the clipboard holds it, since no other window could read it
# there; the words wait on Home, in the history.
start_program '"word_replacements":[{"heard":"town","write":"tówn"},{"heard":"every","write":"évery"},{"heard":"best","write":"bést"}]'
start_field
if [ -n "${DISPLAY:-}" ]; then
  spoken=$words
  words=$(echo "$words" | sed 's/\btown\b/tówn/; s/\bevery\b/évery/; s/\bbest\b/bést/')
  if [ "$version" -ge 2 ]; then dictate none; else dictate answer; fi
  words=$spoken
  [[ "$(received)" == *é* && "$(received)" == *ó* ]] || fail "the accented letters did not arrive: '$(received)'"
else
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
fi
stop_field
stop_program
echo "PASS"
