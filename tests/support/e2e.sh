# The opening the end-to-end scripts of the real program share, sourced by each. Such a script runs
# twice: first as ctest starts it, where it makes its work folder and a private home and starts
# its display (and sound server, ...), then again inside them with the stage word "inside" and the
# work folder as arguments.
#   e2e_work NAME STAGE FOLDER  sets `work`: FOLDER when STAGE is "inside", else a new folder
#                               pravik-NAME-XXXXXX under TMPDIR
#   inside                      true in the run inside the display
#   fail TEXT...                says what failed with the end of the program's log ($work/app.log,
#                               the last $fail_log_lines lines, 60 unless set) and ends the run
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
