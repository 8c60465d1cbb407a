# The opening the end-to-end scripts of the real program share, sourced by each. Such a script runs
# twice: first as ctest starts it, where it makes its work folder and a private home and starts
# its display (and sound server, ...), then again inside them with the stage word "inside" and the
# work folder as arguments.
#   e2e_work NAME STAGE FOLDER  sets `work`: FOLDER when STAGE is "inside", else a new folder
#                               pravik-NAME-XXXXXX under TMPDIR
#   inside                      true in the run inside the display
#   fail TEXT...                says what failed with the end of the program's log ($work/app.log,
#                               the last $fail_log_lines lines, 60 unless set), then what the
#                               script's own e2e_fail_more prints where it defines one, and ends
#                               the run
#   e2e_home                    HOME and XDG_RUNTIME_DIR in the work folder, the other XDG folders
#                               and PULSE_SERVER unset, `data` the program's data folder
#   e2e_make_home               makes those folders, the runtime folder private as a session's is
#   wait_for_log TEXT [TENTHS]  waits until $work/app.log holds TEXT, at most TENTHS tenths of a
#                               second ($wait_log_tenths, 200 unless set); false if it never does
#   wait_for_start [TENTHS]     waits until the program says it is ready and then that its shortcuts
#                               hold: the keys are grabbed after the ready line, and a press before
#                               that reaches no one; false if either never comes
#   history_rows                how many dictations the program's history holds (0 before it has one)
#   wrong_words HEARD SPOKEN    the word edit distance between the words heard (any case, commas and
#                               full stops) and the words spoken (lower case)
#   e2e_copy TEXT               puts TEXT on the clipboard and waits until the program's clipboard
#                               history has filed that copy: a copy it hears only once a dictation
#                               has begun joins that dictation's text; false if it is never filed

e2e_stage=""

e2e_work() {
  if [ "$2" = inside ]; then
    e2e_stage=inside
    work=$3
  else
    e2e_stage=outer
    work=$(mktemp -d "${TMPDIR:-/tmp}/pravik-$1-XXXXXX")
  fi
}

inside() { [ "$e2e_stage" = inside ]; }

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app.log" ] && { echo "--- the program's log:" >&2; tail -n "${fail_log_lines:-60}" "$work/app.log" >&2; }
  if declare -F e2e_fail_more >/dev/null; then e2e_fail_more >&2 || true; fi
  exit 1
}

e2e_home() {
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME PULSE_SERVER
  data="$HOME/.local/share/com.pravik.desktop"
}

e2e_make_home() {
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$data"
  chmod 700 "$XDG_RUNTIME_DIR"
}

wait_for_log() {
  for _ in $(seq "${2:-${wait_log_tenths:-200}}"); do grep -qF -- "$1" "$work/app.log" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

wait_for_start() {
  wait_for_log "speech engine's manager are ready" "${1:-}" && wait_for_log "Shortcuts initialized successfully" "${1:-}"
}

e2e_copied_at() {
  sqlite3 -cmd ".timeout 5000" "$data/history.db" \
    "SELECT COALESCE(MAX(copied_at), 0) FROM clips WHERE text = '$1'" 2>/dev/null || echo 0
}

e2e_copy() {
  local before
  before=$(e2e_copied_at "$1")
  printf '%s' "$1" | xclip -selection clipboard
  for _ in $(seq 100); do
    [ "$(e2e_copied_at "$1")" -gt "$before" ] && return 0
    sleep 0.05
  done
  return 1
}

history_rows() {
  sqlite3 -cmd ".timeout 5000" "$data/history.db" "SELECT COUNT(*) FROM transcription_history" 2>/dev/null || echo 0
}

wrong_words() {
  python3 - "$1" "$2" <<'PY'
import sys
a, b = sys.argv[1].lower().replace(",", " ").replace(".", " ").split(), sys.argv[2].split()
d = list(range(len(b) + 1))
for i, x in enumerate(a, 1):
    prev, d[0] = d[0], i
    for j, y in enumerate(b, 1):
        prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (x != y))
print(d[len(b)])
PY
}

# The desktop dictation tests (a Wayland compositor of a with_*.sh wrapper, a sound server outside
# it, a text field of another process inside).
#   e2e_end_at_exit VAR...      at exit: inside, ends the programs whose pids the named variables
#                               hold (and closes fd 7, a helper's input), then runs the script's
#                               own e2e_end_more where it defines one; outside, the sound server
#                               (where the script sourced sound_server.sh) and the work folder
#                               (kept where PRAVIK_KEEP_WORK is set)
#   e2e_on_desktop WITH SPEECH ARG...
#                               the outer run: makes the home, starts the sound server, writes
#                               SPEECH as $work/speech.wav and runs this script again as
#                               `$0 ARG... inside $work` under WITH on a session bus of its own;
#                               exits with its status
#   log_count TEXT              how many lines of the program's log hold TEXT
#   wait_for_more TEXT N [TWENTIETHS]
#                               waits until more than N lines hold TEXT, at most TWENTIETHS twentieths
#                               of a second (100 unless set); false if they never do
#   speak_into OPENED [TWENTIETHS]
#                               waits until the microphone has opened more than OPENED times (as a
#                               user waits for the pill to show it listens), then plays
#                               $work/speech.wav into it with a moment either side; false if the
#                               microphone never opened (the speech is played all the same)
#   heard_enough TEXT [MIN]     true when TEXT holds at least MIN (5 unless set) of the $words
#   e2e_desktop_test NAME PRAVIK TARGET [inside WORK]
#                               the opening of such a test, called with the script's arguments:
#                               `pravik`, `target`, `here` (the script's folder), app_pid,
#                               target_pid and kb_pid (empty, ended at exit), the work folder
#                               (readable by the compositor's user), the home, `words` (the demo
#                               model's words) and `desktop_run`, the runtime folder the wrapper
#                               gave; PRAVIK_E2E_TRACE traces the script
e2e_desktop_test() {
  [ -n "${PRAVIK_E2E_TRACE:-}" ] && set -x
  pravik=$2
  target=$3
  here=$(cd "$(dirname "$0")" && pwd)
  app_pid=""
  target_pid=""
  kb_pid=""
  e2e_work "$1" "${4:-}" "${5:-}"
  e2e_end_at_exit target_pid app_pid kb_pid
  inside || chmod 755 "$work"
  desktop_run=${XDG_RUNTIME_DIR:-}
  e2e_home
  words="best country every cut take town"
}

e2e_end_at_exit() {
  e2e_exit_pids=("$@")
  trap e2e_at_exit EXIT
}

e2e_at_exit() {
  local v
  if inside; then
    exec 7>&- 2>/dev/null || true
    for v in "${e2e_exit_pids[@]}"; do
      [ -n "${!v:-}" ] && { kill "${!v}" 2>/dev/null || true; wait "${!v}" 2>/dev/null || true; }
    done
    if declare -F e2e_end_more >/dev/null; then e2e_end_more || true; fi
  else
    if declare -F stop_sound_server >/dev/null; then stop_sound_server; fi
    [ -n "${PRAVIK_KEEP_WORK:-}" ] || rm -rf "$work"
  fi
  true
}

e2e_on_desktop() {
  local with=$1 speech=$2
  shift 2
  e2e_make_home
  start_sound_server "$work"
  espeak-ng -w "$work/speech.wav" "$speech"
  # The compositor's runtime folder is its own: the sound server is named by its socket.
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  local status=0
  dbus-run-session -- "$with" "$0" "$@" inside "$work" || status=$?
  exit "$status"
}

log_count() { grep -c -- "$1" "$work/app.log" 2>/dev/null || true; }

wait_for_more() {
  for _ in $(seq "${3:-100}"); do [ "$(log_count "$1")" -gt "$2" ] && return 0; sleep 0.05; done
  return 1
}

speak_into() {
  local opened=0
  wait_for_more "Microphone stream initialized" "$1" "${2:-100}" && opened=1
  sleep 1
  paplay "$work/speech.wav"
  sleep 0.7
  [ "$opened" = 1 ]
}

heard_enough() {
  local text=$1 n=0 w
  for w in $words; do [[ " $text " == *" $w "* ]] && n=$((n + 1)); done
  [ "$n" -ge "${2:-5}" ]
}

# The KDE and GNOME dictation tests: the user's keyboard through the desktop's remote desktop and a
# GTK text field ($target, dictation_text_target) that writes what it holds to $work/got and its
# keyboard focus to $work/focus (and each change of it to $work/focus.log).
#   start_keyboard portal|mutter
#                               starts tests/support/desktop_keyboard.py, its commands on fd 7, its
#                               answers in $work/kb.out, its pid in $kb_pid; fails unless it starts
#   kb COMMAND...               sends one command (on fd $kb_fd, 7 unless the test moved it),
#                               waits for its answer and prints it
#   start_field                 starts the field ($target_pid) and waits until it has the keyboard
#   stop_field                  ends it
#   field                       all the field holds; received: what came after $field_before
#                               characters (what the field held when the dictation began)
#   focus_changes               how many times the field's keyboard focus changed
#   speak_to_field              a dictation from two second launches of the program over the speech
#                               (speak_into); sets field_before and focus_before first and
#                               stopped_at (ns) at the second launch
#   start_on_portal [SETTINGS]  writes the settings (the demo model and SETTINGS, JSON members),
#                               starts the program hidden ($app_pid) and waits until it is ready
#                               and has chosen the portal's remote desktop for its keys
#   stop_program                ends it
kb_lines() { if [ -f "$work/kb.out" ]; then wc -l <"$work/kb.out"; else echo 0; fi; }

start_keyboard() {
  rm -f "$work/kb.in" "$work/kb.out"
  mkfifo "$work/kb.in"
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/desktop_keyboard.py" "$1" "$work/kb.out" <"$work/kb.in" \
    >"$work/kb.log" 2>&1 &
  kb_pid=$!
  exec 7>"$work/kb.in"
  for _ in $(seq 300); do [ "$(kb_lines)" -gt 0 ] && break; sleep 0.1; done
  [ "$(kb_lines)" -gt 0 ] || fail "the user's keyboard did not start: $(tail -5 "$work/kb.log")"
}

kb() {
  local before
  before=$(kb_lines)
  echo "$*" >&"${kb_fd:-7}"
  for _ in $(seq 1200); do
    [ "$(kb_lines)" -gt "$before" ] && break
    kill -0 "$kb_pid" 2>/dev/null || fail "the keyboard helper ended: $(tail -5 "$work/kb.log")"
    sleep 0.05
  done
  tail -n 1 "$work/kb.out"
}

start_field() {
  rm -f "$work/got" "$work/focus" "$work/focus.log"
  "$target" "$work/got" "$work/focus" >"$work/target.log" 2>&1 &
  target_pid=$!
  for _ in $(seq 200); do [ "$(cat "$work/focus" 2>/dev/null)" = in ] && break; sleep 0.05; done
  [ "$(cat "$work/focus" 2>/dev/null)" = in ] || fail "the text field did not get the keyboard"
}

stop_field() {
  kill "$target_pid" 2>/dev/null || true
  wait "$target_pid" 2>/dev/null || true
  target_pid=""
}

field() { if [ -f "$work/got" ]; then cat "$work/got"; fi; }
received() {
  local all
  all=$(field)
  printf '%s' "${all:${field_before:-0}}"
}
focus_changes() { if [ -f "$work/focus.log" ]; then wc -l <"$work/focus.log"; else echo 0; fi; }

speak_to_field() {
  local opened
  opened=$(log_count "Microphone stream initialized")
  focus_before=$(focus_changes)
  field_before=$(field | wc -c)
  "$pravik" --toggle-transcription
  speak_into "$opened" || true
  stopped_at=$(date +%s%N)
  "$pravik" --toggle-transcription
}

start_on_portal() {
  echo '{"settings":{"selected_model":"pravik-demo-en"'"${1:+,$1}"'}}' >"$data/settings_store.json"
  "$pravik" --start-hidden >"$work/app.log" 2>&1 &
  app_pid=$!
  wait_for_log "speech engine's manager are ready" 300 || fail "the program did not get ready"
  wait_for_log "Pastes go " 300 || true
  grep -q "Pastes go through the desktop portal's remote desktop" "$work/app.log" ||
    fail "the program did not choose the desktop portal for its keys"
}

stop_program() {
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}
