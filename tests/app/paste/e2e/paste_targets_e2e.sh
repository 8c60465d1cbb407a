#!/usr/bin/env bash
# The program as a user meets it, dictating into other programs: a private sound server whose null
# sink stands in for the microphone, openbox on a virtual display, the program started with its
# default settings, and one target application after another, each its own process, in front while
# the transcribe key is pressed (XTest) and espeak-ng speech plays into the sink. What arrived is
# read back from each target (a text field writes its text to a file, a terminal runs a program that
# writes what it reads); the words the program heard (its history row) must come back whole, the
# spoken sentence with at most two words wrong, and the program must not have said that the paste
# failed. Every way of the table below is tried into
# every target: both key modes, both key backends, the keys let go of in different orders and a
# stop tap held down a while, since no key may be sent while the user still holds the shortcut.
# Usage: paste_targets_e2e.sh PRAVIK GTK_TARGET [--bench RUNS]
#   PASTE_E2E_TARGETS="gtk xterm" runs only the targets named (the check of a paste nothing reads
#   goes with xterm), PASTE_E2E_WAYS="tap" only the ways
#   whose line holds that text; PASTE_E2E_STOP_MS sets how long the stop tap is held (150);
#   PASTE_E2E_SHOT=PREFIX saves a picture of the screen after each paste (PREFIX-target-way.png);
#   PASTE_E2E_KEEP=1 keeps the work folder.
#   --bench: instead of checking, dictate 10 s of speech RUNS times into each target and print the
#   time from the key's release to the text's arrival (median and worst), per target.
set -euo pipefail
. "$(dirname "$0")/../../../support/sound_server.sh"
. "$(dirname "$0")/targets.sh"
pravik=$1
gtk_target=$2
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3  # the system's, which has PyQt5
bench_runs=0
app_pid=""
target_pid=""
wm_pid=""
if [ "${3:-}" = --bench ]; then bench_runs=${4:-3}; fi
if [ "${3:-}" = inside ]; then
  work=$4
  trap 'for p in $target_pid $app_pid $wm_pid; do kill "$p" 2>/dev/null || true; done' EXIT
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/pravik-paste-e2e-XXXXXX")
  trap 'stop_sound_server; [ -n "${PASTE_E2E_KEEP:-}" ] || rm -rf "$work"' EXIT
fi
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app.log" ] && { echo "--- the program's log:" >&2; tail -n 60 "$work/app.log" >&2; }
  exit 1
}

# The target applications, one a line: name | command. {out} is the file the target writes what
# arrived to, {title} its window's title, {work} a folder of its own. A new target is one more line.
targets=(
  "gtk | $gtk_target {out} {title}"
  "qt | $py $here/qt_target.py {out} {title}"
  "xterm | xterm -T {title} -e sh $here/read_terminal.sh {out}"
  "lxterminal | lxterminal -t {title} -e 'sh $here/read_terminal.sh {out}'"
  "kitty | kitty --title {title} sh $here/read_terminal.sh {out}"
  "chromium | $py $here/web_target.py {out} {title} {work}/profile"
)
# The ways of dictating, one a line: key mode | key backend | gesture | targets ("all", or names).
#   hold: held while speaking, let go of all at once;
#   hold-space-first: held while speaking, Space let go of 150 ms before Ctrl and Alt;
#   tap-tap: tapped to start, tapped to stop with the stop tap held PASTE_E2E_STOP_MS;
#   press-space-first: tapped to start; the stop press lets go of Space 150 ms before Ctrl and Alt.
ways=(
  "hold_or_toggle | vakro_keys | hold | gtk qt xterm lxterminal kitty chromium"
  "hold_or_toggle | vakro_keys | hold-space-first | all"
  "hold_or_toggle | vakro_keys | tap-tap | all"
  "toggle | vakro_keys | tap-tap | all"
  "toggle | vakro_keys | press-space-first | all"
  "hold_or_toggle | shell_shortcuts | hold-space-first | all"
  "hold_or_toggle | shell_shortcuts | tap-tap | all"
  "toggle | shell_shortcuts | tap-tap | all"
  "toggle | shell_shortcuts | press-space-first | all"
)
# The targets of "all": a GTK field, a Qt field, kitty, a VTE terminal, a Chromium textarea.
all_targets="gtk qt kitty lxterminal chromium"
stop_ms=${PASTE_E2E_STOP_MS:-150}
# A sentence of the demo model's word list.
sentence="${PASTE_E2E_SENTENCE:-my father took the green boat to the river}"

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME PULSE_SERVER
data="$HOME/.local/share/com.pravik.desktop"
if [ "${3:-}" != inside ]; then
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$data"
  chmod 700 "$XDG_RUNTIME_DIR"
  # The default settings, with the shipped demo model chosen.
  echo '{"settings":{"selected_model":"pravik-demo-en"}}' > "$data/settings_store.json"
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' > "$HOME/.asoundrc"
  cat > "$work/sound.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=dictation_mic
load-module module-null-sink sink_name=speakers
set-default-sink speakers
set-default-source dictation_mic.monitor
PA
  pulseaudio -n -F "$work/sound.pa" --exit-idle-time=-1 --daemonize=yes --log-target=file:"$work/pulse.log" ||
    fail "the sound server did not start"
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || fail "the sound server does not answer"
  espeak-ng -w "$work/speech.wav" "$sentence"
  # Ten seconds of speech for the bench: the word list read in runs, padded to ten seconds.
  if [ "$bench_runs" -gt 0 ]; then
    espeak-ng -w "$work/long.wav" \
      "my father took the green boat to the river. the young girl found a small bird in the garden. \
      every morning we walk to the school near the old town. her brother can sing a happy song"
    sox "$work/long.wav" "$work/long.wav" "$work/bench.wav" trim 0 10
  fi
  # A null sink's monitor delivers only while something plays into it: a stream of silence keeps
  # it running like a microphone, and the speech is mixed into it.
  # The program's own sounds go to the speakers, as on a desktop, not into the microphone.
  pacat -p -d dictation_mic --raw --format=s16le --rate=16000 --channels=1 < /dev/zero &
  silence=$!
  trap 'stop_sound_server; [ -n "${PASTE_E2E_KEEP:-}" ] || rm -rf "$work"' EXIT
  args=("$pravik" "$gtk_target")
  [ "$bench_runs" -gt 0 ] && args+=(--bench "$bench_runs")
  PRAVIK_XVFB_SCREEN=1280x800x24 dbus-run-session -- "$here/../../../shell/with_xvfb.sh" \
    "$0" "${args[@]:0:2}" inside "$work" "$bench_runs"
  exit $?
fi
bench_runs=${5:-0}

openbox --sm-disable > "$work/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done

launches=0
start_program() {  # $1: key mode, $2: key backend (none: the defaults)
  if [ -n "${1:-}" ]; then
    echo "{\"settings\":{\"selected_model\":\"pravik-demo-en\",\"shortcut_activation\":\"$1\",\"keyboard_implementation\":\"$2\"}}" \
      > "$data/settings_store.json"
  fi
  "$pravik" --start-hidden >> "$work/app.log" 2>&1 &
  app_pid=$!
  # Launch $1 + 1 is ready once its shortcuts hold: the keys are grabbed after the ready line.
  for _ in $(seq 300); do
    [ "$(grep -c "Shortcuts initialized successfully" "$work/app.log" 2>/dev/null || true)" -gt "$launches" ] && break
    sleep 0.1
  done
  [ "$(grep -c "Shortcuts initialized successfully" "$work/app.log" 2>/dev/null || true)" -gt "$launches" ] ||
    fail "the program did not get ready with its shortcuts"
  launches=$((launches + 1))
  sleep 1
}
stop_program() {
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

count() { grep -c "$1" "$work/app.log" 2>/dev/null || true; }
now_ms() { date +%s%3N; }

# Dictates $1 with the gesture $2 (hold when none); sets released_at (ms) to the moment the last
# key goes up.
stop_s=$(awk "BEGIN { print $stop_ms / 1000 }")
dictate() {
  local wav=$1 gesture=${2:-hold} opened
  opened=$(count "Microphone stream initialized")
  case $gesture in
    hold | hold-space-first) xdotool keydown ctrl+alt+space ;;
    # A tap, shorter than the hold that would make it push-to-talk.
    *) xdotool keydown ctrl+alt+space sleep 0.05 keyup space keyup alt keyup ctrl ;;
  esac
  for _ in $(seq 100); do [ "$(count "Microphone stream initialized")" -gt "$opened" ] && break; sleep 0.05; done
  # Speak once the microphone listens, as a user waits for the pill to show it.
  sleep "${PASTE_E2E_LEAD:-1}"
  paplay -d dictation_mic "$wav"
  sleep 0.5
  case $gesture in
    hold) xdotool keyup space keyup alt keyup ctrl ;;
    hold-space-first) xdotool keyup space sleep 0.15 keyup alt keyup ctrl ;;
    tap-tap) xdotool keydown ctrl+alt+space sleep "$stop_s" keyup space keyup alt keyup ctrl ;;
    press-space-first) xdotool keydown ctrl+alt+space sleep 0.05 keyup space sleep 0.15 keyup alt keyup ctrl ;;
  esac
  released_at=$(now_ms)
}

# Waits until words arrived and stopped changing; sets arrived_at (ms) to their first appearance.
await_text() {
  arrived_at=""
  local last="" stable=0
  for _ in $(seq 3000); do
    local t
    t=$(arrived)
    if [ -n "$t" ] && [ -z "$arrived_at" ]; then arrived_at=$(now_ms); fi
    if [ -n "$arrived_at" ]; then
      if [ "$t" = "$last" ]; then stable=$((stable + 1)); else stable=0; fi
      [ "$stable" -ge 100 ] && return 0  # a second without change
    fi
    last=$t
    sleep 0.01
  done
  return 1
}

# Words of $2 not matched in $1, by edit distance over words.
word_errors() {
  "$py" - "$1" "$2" <<'PY'
import sys
got, want = sys.argv[1].split(), sys.argv[2].split()
d = list(range(len(want) + 1))
for i, g in enumerate(got, 1):
    prev, d[0] = d[0], i
    for j, w in enumerate(want, 1):
        prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (g != w))
print(d[-1])
PY
}

target_command() {  # the table line's command of target $1
  local row
  for row in "${targets[@]}"; do
    [ "$(echo "${row%%|*}" | xargs)" = "$1" ] && { echo "${row#*|}"; return; }
  done
}
wanted_target() { [ -z "${PASTE_E2E_TARGETS:-}" ] || [[ " $PASTE_E2E_TARGETS " == *" $1 "* ]]; }

failures=()
passed=0
if [ "$bench_runs" -gt 0 ]; then
  start_program
  for row in "${targets[@]}"; do
    name=$(echo "${row%%|*}" | xargs)
    cmd=${row#*|}
    wanted_target "$name" || continue
    times=()
    for _ in $(seq "$bench_runs"); do
      # Each run into a target started afresh, so only that run's text is read back.
      start_target "$name" "$cmd"
      dictate "$work/bench.wav"
      await_text || fail "$name: nothing arrived"
      times+=($((arrived_at - released_at)))
      stop_target
    done
    sorted=$(printf '%s\n' "${times[@]}" | sort -n | xargs)
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (${#times[@]} + 1) / 2 ))p")
    worst=$(printf '%s\n' "${times[@]}" | sort -n | tail -1)
    printf '%-12s stop to text arrived: median %5d ms, worst %5d ms (runs: %s)\n' "$name" "$median" "$worst" "$sorted"
  done
  stop_program
else
  running=""
  for way in "${ways[@]}"; do
    [ -z "${PASTE_E2E_WAYS:-}" ] || [[ $way == *"$PASTE_E2E_WAYS"* ]] || continue
    IFS='|' read -r mode backend gesture names <<<"$way"
    mode=$(echo "$mode" | xargs) backend=$(echo "$backend" | xargs) gesture=$(echo "$gesture" | xargs)
    names=$(echo "$names" | xargs)
    [ "$names" = all ] && names=$all_targets
    # The key mode and backend are read at the start.
    if [ "$running" != "$mode $backend" ]; then
      [ -z "$app_pid" ] || stop_program
      start_program "$mode" "$backend"
      running="$mode $backend"
    fi
    for name in $names; do
      wanted_target "$name" || continue
      label="$name, $mode, $backend, $gesture"
      start_target "$name" "$(target_command "$name")"
      pasted_before=$(count "Text pasted successfully\|Failed to paste transcription")
      failed_before=$(count "Failed to paste transcription")
      dictate "$work/speech.wav" "$gesture"
      if [ -n "${PASTE_E2E_SHOT:-}" ]; then
        # The screen once the program has said how the paste went (the pill shows it a while).
        for _ in $(seq 150); do [ "$(count "Text pasted successfully\|Failed to paste transcription")" -gt "$pasted_before" ] && break; sleep 0.1; done
        sleep 0.5
        import -window root "$PASTE_E2E_SHOT-$name-$gesture.png" 2>/dev/null || true
      fi
      if ! await_text; then
        failures+=("$label: nothing arrived")
      else
        got=$(arrived)
        errors=$(word_errors "$got" "$sentence")
        # Every word the program heard arrived: the target holds the dictation's history row, word
        # for word. The demo model may mishear a word or two of the sentence.
        heard=$(sqlite3 "$data/history.db" "SELECT transcription_text FROM transcription_history ORDER BY id DESC LIMIT 1" |
          LC_ALL=C tr -c 'a-zA-Z' ' ' | tr 'A-Z' 'a-z' | xargs)
        lost=$(word_errors "$got" "$heard")
        echo "$label: '$got' ($errors word(s) of the sentence wrong, $lost of what was heard)"
        if [ "$lost" -gt 0 ] || [ "$errors" -gt 2 ]; then
          failures+=("$label: '$got' is not what was heard, '$heard' (said: '$sentence')")
          echo "$name received these bytes:"; od -c "$out" | head -n 8
        fi
        # No key of the shortcut went with the paste: a terminal would have received it as an
        # escape sequence or a control byte.
        if [[ $(target_command "$name") == *read_terminal.sh* ]] && LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f]' "$out"; then
          failures+=("$label: the terminal received control bytes")
          od -c "$out" | head -n 8
        fi
        # The text arrived once: no notice that the paste failed.
        for _ in $(seq 50); do [ "$(count "Text pasted successfully\|Failed to paste transcription")" -gt "$pasted_before" ] && break; sleep 0.1; done
        if [ "$(count "Failed to paste transcription")" -gt "$failed_before" ]; then
          failures+=("$label: the program said the paste failed")
        else
          passed=$((passed + 1))
        fi
      fi
      stop_target
    done
  done
  stop_program
fi

# A paste that nothing read is no silent success: with Ctrl+Shift+V chosen by hand, which xterm
# does not take, the user is told and the text stays on the clipboard.
if [ "$bench_runs" -eq 0 ] && wanted_target xterm; then
  echo '{"settings":{"selected_model":"pravik-demo-en","paste_method":"ctrl_shift_v"}}' > "$data/settings_store.json"
  start_program
  start_target xterm "$(target_command xterm)"
  failed_before=$(count "Failed to paste transcription")
  dictate "$work/speech.wav"
  for _ in $(seq 300); do [ "$(count "Failed to paste transcription")" -gt "$failed_before" ] && break; sleep 0.1; done
  if [ "$(count "Failed to paste transcription")" -le "$failed_before" ]; then
    failures+=("a paste into xterm with Ctrl+Shift+V chosen by hand was not reported as failed")
  else
    kept=$(xclip -o -selection clipboard 2>/dev/null || true)
    [ "$(word_errors "$kept" "$sentence")" -le 1 ] || failures+=("after the failed paste the clipboard holds '$kept'")
    [ -z "$(arrived)" ] || failures+=("xterm took Ctrl+Shift+V after all: '$(arrived)'")
    echo "unread paste: reported, and '$kept' left on the clipboard"
  fi
  stop_target
  stop_program
fi
end_if_failed "paste\|terminal\|Transcription"
[ "$bench_runs" -gt 0 ] || echo "PASS: the sentence arrived $passed times, every way into every target${PASTE_E2E_TARGETS:+ of $PASTE_E2E_TARGETS}"
